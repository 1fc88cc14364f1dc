// The quarantine directories the daemon has opened in this run, by identity
// (dev, ino): a file in one of them is recognised whatever path reaches it
// (a bind mount of the directory shows it under another name). Kept for the
// life of the process; the set is bounded (qdirs are few: one per mount
// point or home in use), and past the bound a directory is not noted.
//
// Any thread; a lock of its own.
#pragma once

#include <cstdint>

// Notes the qdir (`dev`, `ino`).
void px_note_qdir(std::uint64_t dev, std::uint64_t ino) noexcept;

// Whether (`dev`, `ino`) is a qdir noted before.
bool px_known_qdir(std::uint64_t dev, std::uint64_t ino) noexcept;
