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

TEST_F(OwnFiles, TheDatabasesFilesAndTheQuarantinesAreRefusedWhateverThePath)
{
    struct stat known;
    ASSERT_EQ(0, ::stat((dir.path() + "/known").c_str(), &known));
    px_note_qdir(known.st_dev, known.st_ino);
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
        {"an entry's file", q + "/" + uuid + ".i2", "", quarantined},
        {"a file one level down", q + "/sub1/" + uuid + ".d2", "", quarantined},
        {"through a path with a dot-dot", q + "/sub1/../" + uuid + ".i2", "", quarantined},
        {"a qdir opened before, under another name", dir.path() + "/known/" + uuid + ".d2", "", quarantined},
        {"a directory of another name", dir.path() + "/plain/" + uuid + ".i2", "", qm::EC_OK},
        {"below one of another name", dir.path() + "/plain/sub1/" + uuid + ".d2", "", qm::EC_OK},
        {"an entry's file no longer at the path", dir.path() + "/plain/" + uuid + ".i2", q + "/" + uuid + ".i2",
         qm::EC_OK},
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
}

}  // namespace
