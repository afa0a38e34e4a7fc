// Placeholder until the nft runner lands.
