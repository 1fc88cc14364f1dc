#include "scan/px_known_qdirs.h"

#include <mutex>
#include <set>
#include <utility>

namespace {

std::size_t const bound = 4096;

struct known_t
{
    std::mutex lock;
    std::set<std::pair<std::uint64_t, std::uint64_t>> dirs;
};

known_t& known()
{
    static known_t* const k = new known_t;  // never destroyed: workers may ask at exit
    return *k;
}

}  // namespace

void px_note_qdir(std::uint64_t dev, std::uint64_t ino) noexcept
{
    known_t& k = known();
    std::lock_guard<std::mutex> const held(k.lock);
    if (k.dirs.size() < bound) {
        try {
            k.dirs.emplace(dev, ino);
        } catch (...) {
            // No memory: the directory is told by its name alone.
        }
    }
}

bool px_known_qdir(std::uint64_t dev, std::uint64_t ino) noexcept
{
    known_t& k = known();
    std::lock_guard<std::mutex> const held(k.lock);
    return k.dirs.count({dev, ino}) > 0;
}
