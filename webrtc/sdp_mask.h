// SDP text for log lines: ICE passwords replaced by "***", so that a logged
// offer or answer never lets anyone answer our connectivity checks.
#pragma once

// Copies text into out (out_size bytes, always terminated; longer text is
// cut) with the value after every "a=ice-pwd:" replaced by "***". The value
// ends at a CR, LF, backslash, quote or the end, so SDP inside JSON text
// (escaped line ends) is masked too. Returns the length written.
int sdp_mask_secrets(const char* text, char* out, int out_size);
