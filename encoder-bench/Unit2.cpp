/*
 * Sets only the widget's object name, title and 696 x 480 size.
 */
#include "encoder-bench/Unit2.h"

TForm2::TForm2(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Form2"));
  resize(696, 480);
}
