#pragma once
// For tests only, on Windows: which of the system's two ways the file layer
// takes to replace and to delete a file, so that each way runs in some test
// whatever the system underneath supports. The program never calls this.

namespace dovrin::platform {

enum class WaysToReplace {
    automatic,   // POSIX semantics where the system has them, else the plain way
    posix_only,  // POSIX semantics or the system's refusal, never the plain way
    plain_only,  // MoveFileExW and DeleteFileW only
};

void force_ways_to_replace(WaysToReplace way);

}  // namespace dovrin::platform
