// The program's data files (-a): how an -a argument names them, and the files of an added
// directory.
#ifndef FERRULE_PACK_DATA_FILES_H
#define FERRULE_PACK_DATA_FILES_H

#include <string_view>
#include <vector>

#include "pack_options.h"

namespace ferrule::pack {

// FILE, FILE=NAME, or FILE;NAME as pp writes it (split at the first '=', else at the first
// ';'). NAME is the name the program reads the file (or, for a directory, the files below
// it) by; without one it is FILE, without a leading '/'. Names are made plain ("./", "x/.."
// and doubled '/' go); a name that ".." takes above the top, an absolute NAME, or one
// beginning with '*' (the bundle's own entries) is a usage error.
DataFile parse_data_file(std::string_view spec);

// Every file to add: a directory stands for the files below it (in name order, symbolic
// links to files followed), each named NAME/PATH-BELOW. Throws PackError for a FILE that is
// neither a file nor a directory, a directory without files, and two files of one name.
std::vector<DataFile> expand_data_files(const std::vector<DataFile>& listed);

}  // namespace ferrule::pack

#endif
