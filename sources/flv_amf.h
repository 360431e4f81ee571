// Structural check of AMF0 message bodies before librtmp decodes them:
// librtmp's decoder recurses without a depth limit and loses memory on some
// malformed input, and it decodes every invoke and metadata message the
// server sends.
#pragma once
#include <cstdint>

#define FLV_AMF_MAX_DEPTH 16

// 1 when body is a sequence of complete AMF0 values of the kinds RTMP
// messages carry (number, boolean, string, object, null, undefined, ECMA
// array, strict array, date, long string, XML document), nested at most
// FLV_AMF_MAX_DEPTH deep, that ends exactly at len; 0 otherwise.
int flv_amf0_check(const uint8_t* body, int len);
