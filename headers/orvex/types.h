// Basic types of the orvex kernel interface. Every record that crosses to the
// kernel or to another process is built from these, 32 bits a word.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// The kernel's boolean is a whole word: 0 false, 1 true.
typedef u32 bool_type;
constexpr bool_type FALSE = 0;
constexpr bool_type TRUE = 1;

typedef u32 size_type;
typedef u64 time_type;
typedef u32 process_id_type;
typedef u32 cluster_id_type;
typedef u32 thread_id_type;
typedef u32 mailbox_id_type;

// The kernel hands out memory in whole pages of this many bytes.
constexpr u32 ORVEX_PAGE_SIZE = 4096;

// Every library operation returns one of its own module's codes; 0 is success.
typedef s32 return_type;

static_assert(sizeof(void *) == 4, "orvex programs are 32-bit");
