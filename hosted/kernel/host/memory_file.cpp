// Memory files through memfd_create.
#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

namespace hosted
{

int memory_file_create(const char *name, size_t size)
{
    int descriptor = memfd_create(name, MFD_CLOEXEC);
    // A size of 0 leaves the file empty, to grow as it is written. On failure the descriptor is
    // closed here, so the caller has nothing to release.
    if (descriptor >= 0 && size > 0 && ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool memory_file_write(int descriptor, const char *bytes, size_t size, size_t offset)
{
    size_t done = 0;
    while (done < size) {
        // pwrite may take fewer bytes than asked, so the loop resumes after those done. A count of
        // 0 counts as failure, or the loop might never end.
        ssize_t count =
            pwrite(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

} // namespace hosted
