// Program faults as the host process's signals bring them.
#pragma once

namespace hosted
{

// Catches program faults: a fault inside a guarded copy fails the copy, an
// exact image's far call is taken as its kernel call, any other is reported
// and ends the host process.
void faults_catch();

} // namespace hosted
