/*
 * Builds a record describing an executable and prints messages as JSON. nb_exe_info_from_args
 * turns argv[0] into a path for nb_fill_exe_info, which stats the resolved file, has nb_file_md5
 * hash it and looks up the owner's name. The record is filled only after these steps, so a failure
 * leaves by exception and no partial record is returned. Printing is independent of this and falls
 * back to an empty message when the conversion fails.
 */
#include "framework/nb_exe_info.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log_quote.h"
#include "framework/px_fd.h"

namespace {

struct md_ctx_deleter_t
{
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Reads in pieces of 8192 bytes, so memory use does not grow with the file. Failures leave as
// system_error or bad_alloc, which nb_file_md5 translates.
std::string md5_of(boost::filesystem::path const& path)
{
    px_fd_t const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw boost::system::system_error(errno, boost::system::system_category(), "open");

    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter_t> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::bad_alloc();

    std::vector<char> buffer(8192);
    for (;;) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno, boost::system::system_category(), "read");
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    // The length is passed because the digest is raw bytes: a zero byte among them must not end
    // the string.
    return std::string(reinterpret_cast<char const*>(digest), length);
}

std::string owner_name(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size == -1)
        size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd pwd;
    struct passwd* found = nullptr;
    // A uid without an entry gives 0 with a null result, so both are tested. Such a uid, say 1000,
    // comes back as "1000".
    if (::getpwuid_r(uid, &pwd, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace

std::string nb_file_md5(boost::filesystem::path const& path)
{
    try {
        return md5_of(path);
    } catch (std::exception const& e) {
        // The name of the step that failed in md5_of stays in the text: a file that cannot be
        // opened gives "MD5: open: ..." followed by its path.
        std::ostringstream text;
        text << "MD5: " << nb_exception_text(e) << ": " << nb_wire_quoted(path);
        throw nb_proto_exception_t(nb_exception_to_proto_error(e), text.str());
    }
}

qm::AppExeInfo nb_fill_exe_info(std::string const& version, boost::filesystem::path const& program)
{
    boost::filesystem::path const canonical = boost::filesystem::canonical(program);

    struct stat st;
    if (::stat(canonical.c_str(), &st) != 0)
        throw nb_fs_error("stat", canonical, errno);
    // Tested before hashing, because opening a FIFO for reading would wait for a writer.
    if (!S_ISREG(st.st_mode))
        throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE));

    std::string const md5 = nb_file_md5(program);
    std::string const owner = owner_name(st.st_uid);

    qm::AppExeInfo info;
    info.set_version(version);
    // st_ctime is the last inode change, so a chmod or chown moves this time as well.
    info.set_install_time(static_cast<std::uint64_t>(st.st_ctime));
    info.set_modification_time(static_cast<std::uint64_t>(st.st_mtime));
    info.set_exe_size(static_cast<std::uint64_t>(st.st_size));
    info.set_exe_md5(md5);
    info.set_exe_owner(owner);
    return info;
}

qm::AppExeInfo nb_exe_info_from_args(std::string const& version, int argc, char** argv)
{
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr)
        throw std::runtime_error("Unknown exe path");
    // PATH is not searched: a bare program name is taken as a file in the current directory.
    return nb_fill_exe_info(version, boost::filesystem::path(argv[0]));
}

std::ostream& nb_print_json(std::ostream& out, google::protobuf::Message const& message)
{
    std::string json;
    bool ok = false;
    try {
        ok = google::protobuf::util::MessageToJsonString(message, &json).ok();
    } catch (std::exception const&) {
        ok = false;
    }
    if (!ok) {
        // The failed attempt may have left partial output behind. An empty message of the same
        // type is tried next, and the literal is the last resort.
        json.clear();
        std::unique_ptr<google::protobuf::Message> empty(message.New());
        if (!google::protobuf::util::MessageToJsonString(*empty, &json).ok())
            json = "{}";
    }
    return out << json;
}
