// Copies of the build's programs that a user other than the test's can run.
//
// A test that runs a program of the build as another uid must not depend on
// the modes of the directories above the checkout: a clone below a 0700
// directory (a home, a directory of mktemp -d) is out of that user's reach,
// and so are the programs and the shared libraries of its build. This copies
// the programs named, and every shared library of the build they may load,
// into a directory of the test's own below /tmp (0755, the files 0755, owned
// by root), removed with the object:
//
//     build_copy_t const copy({"quelm-pellax"});
//     // in the child, after dropping to the user:
//     //   execve(copy.path("quelm-pellax"), argv, env + copy.library_env())
//
// The programs find the build's libraries through their run path, which names
// the build tree; a copy finds the copied ones through LD_LIBRARY_PATH, which
// comes first.
#pragma once

#include <string>
#include <vector>

#include "common/scratch_dir.h"

class build_copy_t
{
public:
    // `programs`: paths relative to the build tree ("quelm-pellax",
    // "tools/kelpra"). Throws std::runtime_error naming what could not be
    // copied, and when the copies could not be run from where they are (a
    // /tmp mounted noexec).
    explicit build_copy_t(std::vector<std::string> const& programs);

    build_copy_t(build_copy_t const&) = delete;
    build_copy_t& operator=(build_copy_t const&) = delete;

    // The copy of `program` (as named to the constructor).
    std::string path(std::string const& program) const;
    // "LD_LIBRARY_PATH=<the directory of the copied libraries>".
    std::string library_env() const;

private:
    scratch_dir_t dir_;
};
