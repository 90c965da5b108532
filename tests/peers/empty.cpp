// Keeps the peers library non-empty before any fixture exists.
