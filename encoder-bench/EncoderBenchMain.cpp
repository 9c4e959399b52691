// EncoderBench: one window that drives the encoder library (libveskcom32.so,
// loaded at start from the program's folder) by hand: open the port, read,
// write, release. It stores nothing.

#include <QApplication>
#include <cstdio>
#include <exception>

#include "encoder-bench/Unit1.h"
#include "encoder-bench/Unit2.h"

int main(int argc, char** argv) {
  try {
    QApplication app(argc, argv);
    NameEncoderBenchApplication();
    TForm1 Form1;
    TForm2 Form2;  // created at start, never shown
    Form1.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EncoderBench: %s\n", e.what());
    return 1;
  }
}
