#pragma once

// Watches the buffers handed to TurboJPEG's compressor: the test executable that
// links encoder_spy.cpp takes over tjCompress2, checks each call, then calls the
// library's own.
namespace encoder_spy {

// Calls since the last reset whose buffer was smaller than the size stated with
// it: TurboJPEG would write past its end.
int understated_buffers();
void reset();

} // namespace encoder_spy
