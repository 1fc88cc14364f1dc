// Small helpers of the quarantine tests and benchmark: stat of a path,
// the names in a directory (common/dir_names.h), a minimal complete entry, a threat of a file.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/dir_names.h"
#include "quarantine.pb.h"
#include "threats/px_threat.h"

// lstat that must succeed (a failure fails the test; the result is zero).
inline struct stat px_lstat_of(std::string const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// An entry with every required field set.
inline qm::QEntry px_sample_qentry(std::string const& id)
{
    qm::QEntry e;
    e.set_entry_id(id);
    e.set_restore_path("../sub/a.exe");
    e.set_creation_time(1700000000);
    e.mutable_report()->set_object("/x/sub/a.exe");
    e.mutable_stat()->set_dev(1);
    e.mutable_stat()->set_ino(2);
    return e;
}

// px_sample_qentry recording the file at `data` (its device and inode), as
// the mover records the file it moves there.
inline qm::QEntry px_sample_qentry_of(std::string const& id, std::string const& data)
{
    qm::QEntry e = px_sample_qentry(id);
    struct stat const st = px_lstat_of(data);
    e.mutable_stat()->set_dev(st.st_dev);
    e.mutable_stat()->set_ino(st.st_ino);
    return e;
}

// A detected threat of the file at `path` as it is now (detection event
// from `origin`).
inline std::shared_ptr<px_threat_t> px_threat_of(std::string const& path, std::int32_t origin = qm::APP_GENERIC)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    qm::ScanReport report;
    report.set_object(path);
    qm::Virus& virus = *report.add_virus();
    virus.set_type(qm::KP_KNOWN_VIRUS);
    virus.set_name("EICAR-Test-File");
    qm::FileStat stat;
    stat.set_dev(st.st_dev);
    stat.set_ino(st.st_ino);
    auto t = std::make_shared<px_threat_t>(0, 1700000000, std::move(report), std::move(stat));
    t->add_event(1).origin = origin;
    return t;
}
