// Which files are the daemon's own: its databases' files, by identity
// whatever path reaches them, and the files of quarantine directories.
#include "threats/px_own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/px_fd.h"
#include "framework/nb_error.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"

namespace {

char const* const uuid = "0123abcd-0000-4000-8000-00000000abcd";

class OwnFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        lib = dir.path() + "/lib";
        q = dir.path() + "/home/" + px_qdir_name;
        for (std::string const& d : {lib, dir.path() + "/home", q, q + "/sub1", dir.path() + "/plain",
                                     dir.path() + "/plain/sub1", dir.path() + "/known"})
            ASSERT_TRUE(boost::filesystem::create_directory(d)) << d;
        // A qdir is root's and 0700.
        for (std::string const& d : {q, dir.path() + "/known"})
            ASSERT_EQ(0, ::chmod(d.c_str(), 0700));
        for (char const* name : {"main.db", "main.db-wal", "main.db-shm", "main.db-journal", "main_2.db",
                                 "main_2.db-wal", "index.db", "index.db-wal", "notes.txt"})
            dir.write(std::string("lib/") + name, "x");
        dir.write("elsewhere", "x");
        for (std::string const& f : {q + "/" + uuid + ".i2", q + "/sub1/" + uuid + ".d2",
                                     dir.path() + "/plain/" + uuid + ".i2",
                                     dir.path() + "/plain/sub1/" + uuid + ".d2",
                                     dir.path() + "/known/" + uuid + ".d2"})
            dir.write(f.substr(dir.path().size() + 1), "x");
        ASSERT_EQ(0, ::link((lib + "/main.db-wal").c_str(), (dir.path() + "/linked").c_str()));
        int const fd = ::open(lib.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        places.database_dirs = {nullptr, std::make_shared<px_fd_t const>(fd)};
        places.stems = {"main", "index"};
    }

    // The refusal for the file at `path`, recorded as the file at `recorded`.
    boost::system::error_code refusal(std::string const& path, std::string const& recorded) const
    {
        struct stat st;
        if (::lstat(recorded.c_str(), &st) != 0)
            return nb_errno_code(errno);
        return px_own_file_refusal(places, path, st.st_dev, st.st_ino);
    }

    scratch_dir_t dir{"own-files"};
    std::string lib;
    std::string q;
    px_own_places_t places;
};

// A directory bearing the quarantine's name is an ordinary directory until
// the daemon opens it as a qdir. (First: the qdirs the next test notes stay
// known for the life of the process.)
TEST_F(OwnFiles, ADirectoryNamedAsAQuarantineProtectsNothing)
{
    std::string const fake = dir.path() + "/plain/" + px_qdir_name;
    ASSERT_TRUE(boost::filesystem::create_directory(fake));
    for (std::string const& name : {std::string(uuid) + ".d2", std::string("infected.com")}) {
        SCOPED_TRACE(name);
        dir.write(fake.substr(dir.path().size() + 1) + "/" + name, "x");
        EXPECT_EQ(qm::EC_OK, nb_error_code_to_proto_error(refusal(fake + "/" + name, fake + "/" + name)));
    }
}

TEST_F(OwnFiles, TheDatabasesFilesAndTheQuarantinesAreRefusedWhateverThePath)
{
    // The qdirs the daemon opened: "known" under another name, and "home"'s
    // own, whose entry file "linked-entry" is another name of.
    struct stat st;
    ASSERT_EQ(0, ::stat((dir.path() + "/known").c_str(), &st));
    px_note_qdir(st.st_dev, st.st_ino, dir.path() + "/known");
    ASSERT_EQ(0, ::stat(q.c_str(), &st));
    px_note_qdir(st.st_dev, st.st_ino, q);
    std::string const data = q + "/" + uuid + ".d2";
    dir.write(data.substr(dir.path().size() + 1), "x");
    ASSERT_EQ(0, ::link(data.c_str(), (dir.path() + "/linked-entry").c_str()));
    px_fd_t const qfd(::open(q.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(qfd.valid());
    ASSERT_EQ(0, ::stat(data.c_str(), &st));
    px_note_entry_file(qfd.get(), std::string(uuid) + ".d2", st.st_dev, st.st_ino);
    struct case_t
    {
        char const* name;
        std::string path;
        std::string recorded;  // empty: the file at `path`
        int refusal;
    };
    int const own_db = qm::EC_INVALID_OPERATION;
    int const quarantined = qm::EC_QUARANTINED_FILE;
    case_t const cases[] = {
        {"a database", lib + "/main.db", "", own_db},
        {"its log", lib + "/main.db-wal", "", own_db},
        {"its wal-index", lib + "/main.db-shm", "", own_db},
        {"its journal", lib + "/main.db-journal", "", own_db},
        {"a numbered one", lib + "/main_2.db", "", own_db},
        {"a numbered one's log", lib + "/main_2.db-wal", "", own_db},
        {"the other database", lib + "/index.db-wal", "", own_db},
        {"a hard link elsewhere", dir.path() + "/linked", "", own_db},
        {"the database's inode, whatever the path names now", dir.path() + "/elsewhere", lib + "/main.db", own_db},
        {"another file beside them", lib + "/notes.txt", "", qm::EC_OK},
        {"a file elsewhere", dir.path() + "/elsewhere", "", qm::EC_OK},
        {"a file in a known qdir", q + "/" + uuid + ".i2", "", quarantined},
        {"a file one level down", q + "/sub1/" + uuid + ".d2", "", quarantined},
        {"through a path with a dot-dot", q + "/sub1/../" + uuid + ".i2", "", quarantined},
        {"a qdir opened before, under another name", dir.path() + "/known/" + uuid + ".d2", "", quarantined},
        {"an entry's file under another name", dir.path() + "/linked-entry", "", quarantined},
        {"an entry's file, whatever the path names now", dir.path() + "/elsewhere", data, quarantined},
        {"a directory that only bears the name", dir.path() + "/plain/" + uuid + ".i2", "", qm::EC_OK},
        {"below one of another name", dir.path() + "/plain/sub1/" + uuid + ".d2", "", qm::EC_OK},
        {"a file of a known qdir no longer at the path", dir.path() + "/plain/" + uuid + ".i2",
         q + "/" + uuid + ".i2", qm::EC_OK},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.refusal,
                  nb_error_code_to_proto_error(refusal(c.path, c.recorded.empty() ? c.path : c.recorded)));
    }
    EXPECT_EQ("a file of the daemon's databases: the daemon never acts on its own files",
              refusal(lib + "/main.db", lib + "/main.db").message());
    EXPECT_EQ("a file of a quarantine directory: act on it through its quarantine entry",
              refusal(q + "/" + uuid + ".i2", q + "/" + uuid + ".i2").message());

    // The entry restored (its data file's name gone from the qdir): its
    // other name is an ordinary file again.
    ASSERT_EQ(0, ::unlink(data.c_str()));
    EXPECT_EQ(qm::EC_OK,
              nb_error_code_to_proto_error(refusal(dir.path() + "/linked-entry", dir.path() + "/linked-entry")));

    // The qdirs noted stay known for the life of the process: so do their
    // inodes, which no later test's directory may take.
    static scratch_dir_t const held("own-files-qdirs");
    ASSERT_EQ(0, ::rename(q.c_str(), (held.path() + "/q").c_str()));
    ASSERT_EQ(0, ::rename((dir.path() + "/known").c_str(), (held.path() + "/known").c_str()));
}

}  // namespace
