// Process id of the C runtime, for builds that are not on Windows.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int _getpid(void);

#ifdef __cplusplus
}
#endif
