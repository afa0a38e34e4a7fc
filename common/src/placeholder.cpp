// Placeholder until the knock-code library lands.
