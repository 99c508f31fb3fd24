// CRC-16/MODBUS by carry-less multiplication: the folding kernel behind crc16() on processors
// that have PCLMULQDQ, chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

// True when this processor runs crc16Fold (SSE4.1 and PCLMULQDQ).
bool crc16FoldSupported();

// Continues crc over n bytes exactly as the table form does (reflected 0xA001, no final xor).
// Only where crc16FoldSupported(); short inputs are handed to the table form.
uint16_t crc16Fold(const uint8_t* data, size_t n, uint16_t crc);
