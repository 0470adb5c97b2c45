// Path helper of the Windows shell library, for builds that are not on Windows.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes the last path component and the backslash before it, in place.
BOOL PathRemoveFileSpecW(LPWSTR path);

#ifdef __cplusplus
}
#endif
