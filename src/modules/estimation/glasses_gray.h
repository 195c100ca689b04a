#pragma once
// The gray levels of one row of 8-bit RGB pixels (channel 0 red) as cv::cvtColor's RGB to gray
// makes them: 0.299 R + 0.587 G + 0.114 B in units of 2^-15, rounded. The scalar kernel is the
// reference; the AVX2 kernel gives the same bytes.
namespace qel::modules::glasses_gray {

using GrayRow = void (*)(const unsigned char* rgb, int width, unsigned char* gray);

void grayRowScalar(const unsigned char* rgb, int width, unsigned char* gray);
// Only where the processor runs AVX2.
void grayRowAvx2(const unsigned char* rgb, int width, unsigned char* gray);
// The AVX2 kernel where the processor runs it, else the scalar one.
GrayRow fastestGrayRow();

}  // namespace qel::modules::glasses_gray
