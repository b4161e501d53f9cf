// comport term's options from the profile file: every option of the table
// is a key of the file, by its long name or an alias, and "device" is the
// PORT. A session's options are [default]'s, then its @PROFILE's, then the
// command line's.
#pragma once

#include "term/options.h"
#include "term/profile_file.h"

namespace tool {

// The options of a session; a ConfigError for a mistake in the file (or a
// profile that is not in it), a UsageError for a wrong command line.
TermOptions termOptionsWithProfiles(Args args);

// Reads every section of the file as term options: a ConfigError naming
// the line of the first mistake, whichever profile it is in.
void checkTermProfiles(const ProfileFile& file);

} // namespace tool
