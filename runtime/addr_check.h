// Whether a configured listen address can be bound: an IPv4 or IPv6 literal,
// or a name that resolves now.
#pragma once

// 1 when text is an IPv4 or IPv6 literal or a host name that resolves; a
// text of digits and dots only must be an IPv4 literal (999.1.1.1 is not
// looked up as a name).
int net_address_usable(const char* text);
