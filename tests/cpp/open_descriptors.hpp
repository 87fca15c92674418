// What a child started now would inherit of a folder's files.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

// Whether each descriptor of this process that names `folder` or a file in
// it is close-on-exec, in no particular order.
inline std::vector<bool> close_on_exec_under(const std::string& folder) {
    namespace fs = std::filesystem;
    const std::string root = fs::canonical(folder).string();
    std::vector<bool> flags;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || (target != root && target.rfind(root + "/", 0) != 0)) continue;
        const int fd_flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        if (fd_flags >= 0) flags.push_back((fd_flags & FD_CLOEXEC) != 0);
    }
    return flags;
}
