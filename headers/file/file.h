// File-system records exchanged with clients byte for byte.
#pragma once

#include <orvex/types.h>

enum : u32 {
    FILE_ENTRY_TYPE_DIRECTORY = 0,
    FILE_ENTRY_TYPE_FILE = 1,
    FILE_ENTRY_TYPE_SOFT_LINK = 2,
    FILE_ENTRY_TYPE_HARD_LINK = 3,
};

constexpr u32 FILE_PATH_NAME_SIZE = 1024;
constexpr u32 FILE_ENTRY_NAME_SIZE = 256;

struct file_directory_entry_type {
    u32 type;
    char name[FILE_ENTRY_NAME_SIZE];
};
static_assert(sizeof(file_directory_entry_type) == 260);
static_assert(offsetof(file_directory_entry_type, type) == 0);
static_assert(offsetof(file_directory_entry_type, name) == 4);

// A directory read: the client names the directory and the first entry it
// wants; the answer says how many entries follow the fixed part.
struct file_directory_entry_read_type {
    char path_name[FILE_PATH_NAME_SIZE];
    u32 start_entry;
    bool_type end_reached;
    u32 entries;
    file_directory_entry_type entry[];
};
static_assert(sizeof(file_directory_entry_read_type) == 1036);
static_assert(offsetof(file_directory_entry_read_type, path_name) == 0);
static_assert(offsetof(file_directory_entry_read_type, start_entry) == 1024);
static_assert(offsetof(file_directory_entry_read_type, end_reached) == 1028);
static_assert(offsetof(file_directory_entry_read_type, entries) == 1032);
static_assert(offsetof(file_directory_entry_read_type, entry) == 1036);
