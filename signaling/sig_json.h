// Reading received signaling messages (parsed with cJSON) by member name.
#pragma once
#include <cjson/cJSON.h>

// The object member name of obj when obj is an object and the member is
// an object; otherwise null.
cJSON* sig_json_object(const cJSON* obj, const char* name);
// The text of member name when it is a string; otherwise null.
const char* sig_json_string(const cJSON* obj, const char* name);
// Reads a request id from a JSON number, or from a JSON string by its leading
// digits. Returns 1 with *id set, or 0 when the member is missing or of
// another type.
int sig_json_id(const cJSON* obj, const char* name, int* id);
// 1 when text equals method without regard to case.
int sig_method_is(const char* text, const char* method);
