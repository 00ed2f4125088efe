#pragma once
// What a process with administrator rights may run or keep its state in: a file that no other user
// can change, now or later. That holds when the file and every directory above it belong to root
// and none of them can be written by its group or by others; a directory that everyone may write
// but that has the sticky bit (/tmp) counts too, because there nobody but root can rename or
// remove what root owns. The check is made on the path as given and on the path with every
// symbolic link resolved, so a link that leads elsewhere is judged by where it leads, and the link
// itself by the directory that holds it.
#include <string>

#include "base/error.h"

namespace trust {

// Success, or an error naming the first file or directory that another user could change:
// "/srv/x is writable by users other than root", "/home/u/bin is owned by uid 1000".
Status rootOnly(const std::string& path);

}  // namespace trust
