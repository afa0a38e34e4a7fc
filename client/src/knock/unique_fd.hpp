#pragma once
// The client's name for the one file-descriptor owner of the project.

#include "sys/unique_fd.hpp"

namespace wicketry::knock {

using sys::UniqueFd;

}  // namespace wicketry::knock
