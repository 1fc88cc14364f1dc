// The entries of one quarantine directory, as the quarantine engine reads
// them: the directory is opened once, when it is selected, and every entry
// file is reached through that descriptor.
//
// Quarantine thread only. Failures are thrown: boost::system::system_error
// with a qm::ErrorCode, or boost::filesystem::filesystem_error naming the
// failing call, the path and the error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "quarantine.pb.h"
#include "scan/px_file.h"

class px_quarantine_dir_t
{
public:
    // Takes the opened directory over.
    px_quarantine_dir_t(boost::filesystem::path path, std::string chunk_id, px_fd_t fd);

    boost::filesystem::path const& path() const { return path_; }
    std::string const& chunk_id() const { return chunk_id_; }

    // The entry whose info file is "<entry_id>.i2", with chunk_id and
    // quarantine_dir filled. EC_RECORD_NOT_FOUND (80) when there is no such
    // info file, or when its data file is missing: such a lone info file is
    // removed. "read_qentry" with EC_DATA_CORRUPTED (26) when the record names
    // another entry, with EC_NOT_A_REGULAR_FILE when the data file is not a
    // regular file; the errors of px_read_info_file.
    std::shared_ptr<qm::QEntry> read(std::string const& entry_id) const;

    // The ids of the entries' info files, ascending; temporaries and other
    // names are left out. Warning and none when the directory cannot be
    // read from the start; "readdir" when reading it fails midway.
    std::vector<std::string> list_uuids() const;

private:
    boost::filesystem::path path_;
    std::string chunk_id_;
    px_fd_t fd_;
};
