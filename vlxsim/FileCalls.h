#pragma once
// The system calls the backplane file is made, checked, replaced, mapped and locked with, all
// called through one table, so that a test compiled with the file's code can make any of them
// fail. The library is built with hidden symbols and exports.map, so the table is never
// reachable from outside it.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlxsim {

struct FileCalls {
    int (*openat)(int folder, const char* name, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* info);
    int (*fstatat)(int folder, const char* name, struct stat* info, int flags);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*fchmod)(int fd, mode_t mode);
    int (*ftruncate)(int fd, off_t size);
    void* (*mmap)(void* at, size_t size, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* at, size_t size);
    int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to,
                     unsigned flags);
    int (*unlinkat)(int folder, const char* name, int flags);
    int (*flock)(int fd, int operation);
};

// The table in use: the system's own calls unless a test has swapped some.
inline FileCalls g_fileCalls = {
    [](int folder, const char* name, int flags, mode_t mode) {
        return ::openat(folder, name, flags, mode);
    },
    ::close,
    ::fstat,
    ::fstatat,
    ::pread,
    ::write,
    ::fchmod,
    ::ftruncate,
    ::mmap,
    ::munmap,
    ::renameat2,
    ::unlinkat,
    ::flock,
};

}  // namespace vlxsim
