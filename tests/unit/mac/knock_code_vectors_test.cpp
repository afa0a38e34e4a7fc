// The knock codes of the shared reference table, made apart from this code:
// the contract every client is built against.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wicketry/mac.hpp>

#include "wicketry_test/knock_code_vectors.hpp"

namespace {

using wicketry::test_support::knock_code_vectors;
using wicketry::test_support::KnockCodeVector;

TEST(KnockCodeVectors, EveryRowIsReproduced) {
    std::vector<KnockCodeVector> vectors;
    ASSERT_NO_THROW(vectors = knock_code_vectors());
    ASSERT_FALSE(vectors.empty());

    for (const auto& v : vectors) {
        SCOPED_TRACE(v.note + " (port " + std::to_string(v.port) + ", P " + std::to_string(v.period) + ", t " +
                     std::to_string(v.t) + ")");
        EXPECT_EQ(wicketry::window_index(v.t, v.period), v.window);
        EXPECT_EQ(wicketry::key_block(v.psk, v.port), v.key_block);
        EXPECT_EQ(wicketry::SequenceMac::create(v.psk, v.port, v.period).sequence_at(v.t), v.code);

        // A configured key reaches the library as text; its bytes must go in unchanged.
        const std::string text = v.psk_text();
        EXPECT_EQ(wicketry::SequenceMac::create(std::string_view(text), v.port, v.period).sequence_at(v.t), v.code);
    }
}

}  // namespace
