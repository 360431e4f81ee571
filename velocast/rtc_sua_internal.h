// Shared inside the session table.
#pragma once

// Orders the receive thread's use of a session's peer connection (answers)
// against its release by the main task. Taken before the used list's own
// mutex, never after it.
void* rtc_sua_lock();
