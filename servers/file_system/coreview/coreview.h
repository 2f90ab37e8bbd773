// The coreview file-system server: the kernel-information entries it offers.
#pragma once

#include <orvex/types.h>

// One entry of the catalogue: a name as clients would see it in a directory,
// its FILE_ENTRY_TYPE_*, and the COREVIEW_CLASS_* record that holds its
// content.
struct coreview_entry_type {
    u32 type;
    const char *name;
    u32 coreview_class;
};
