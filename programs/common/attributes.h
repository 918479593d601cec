// Extended attributes of a file that a rebuilt file takes the place of.
#pragma once

// Copies every extended attribute of the file open as `from` to the file
// open as `to`, access control lists included. An attribute that cannot be
// read or set (the filesystem or the caller's rights refuse it) is left
// out, except an access control list: false when one of those cannot be
// copied, since without it the file would grant other rights.
bool CopyAttributes(int from, int to);
