#pragma once

#include <sys/types.h>

// What the getdents64 system call returns: one entry of a folder. Listing a folder this way needs no
// allocation, so it is safe in a signal handler and in a forked child of a threaded process.
struct FolderEntry {
    ino64_t inode;
    off64_t next;
    unsigned short length;
    unsigned char type;
    char name[];
};
