/*
 * Paints the shell's icons and pictures in code, so no image files are loaded. The Draw functions
 * work in a 16 x 16 space on a painter supplied by ActionGlyph, which makes a transparent pixmap
 * and picks the drawing by index. LockPicture and AboutPicture paint their own pixmaps at the size
 * asked for.
 */
#include "shell/GlyphUnit.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kInk(0x1f, 0x4e, 0x79);
const QColor kAccent(0x3a, 0x8f, 0x5c);

QPixmap Blank(int w, int h) {
  QPixmap p(w, h);
  // A new pixmap has undefined contents, so it must be cleared before shapes are drawn over part
  // of it.
  p.fill(Qt::transparent);
  return p;
}

void DrawGear(QPainter& g) {
  g.setPen(Qt::NoPen);
  g.setBrush(kInk);
  // Moves the origin to the centre of the icon so that rotate turns the teeth around it. Eight
  // steps of 45 degrees make the full circle.
  g.translate(8, 8);
  for (int i = 0; i < 8; ++i) {
    g.drawRect(QRectF(-1.5, -7.5, 3, 4));
    g.rotate(45);
  }
  // Drawn after the teeth: they reach from 3.5 to 7.5 units out, and the disc of radius 5 covers
  // their inner ends. The white hole comes last.
  g.drawEllipse(QPointF(0, 0), 5, 5);
  g.setBrush(Qt::white);
  g.drawEllipse(QPointF(0, 0), 2, 2);
}

void DrawKey(QPainter& g, qreal scale) {
  g.scale(scale, scale);
  g.setPen(QPen(QColor(0xb8, 0x86, 0x0b), 2));
  g.setBrush(QColor(0xf2, 0xc1, 0x4e));
  g.drawEllipse(QPointF(5, 5), 3.5, 3.5);
  // The shaft starts where the ring ends: on the diagonal, 5 + 3.5 x 0.707 is about 7.5.
  g.drawLine(QPointF(7.5, 7.5), QPointF(14.5, 14.5));
  g.drawLine(QPointF(12, 12), QPointF(14.5, 9.5));
  g.drawLine(QPointF(10, 10), QPointF(12, 8));
}

void DrawInfo(QPainter& g) {
  g.setPen(Qt::NoPen);
  g.setBrush(kInk);
  g.drawEllipse(QRectF(1, 1, 14, 14));
  g.setBrush(Qt::white);
  g.drawRect(QRectF(7, 6.5, 2, 6));
  g.drawEllipse(QRectF(7, 3, 2, 2));
}

void DrawExit(QPainter& g) {
  g.setPen(QPen(kInk, 1.5));
  g.setBrush(QColor(0xe8, 0xee, 0xf4));
  g.drawRect(QRectF(2, 1.5, 8, 13));
  g.setPen(QPen(QColor(0xc0, 0x39, 0x2b), 2));
  g.drawLine(QPointF(6, 8), QPointF(14.5, 8));
  g.drawLine(QPointF(11.5, 5), QPointF(14.5, 8));
  g.drawLine(QPointF(11.5, 11), QPointF(14.5, 8));
}

// A card list: a sheet with a card in its corner and lines of records.
void DrawRecords(QPainter& g) {
  g.setPen(QPen(kInk, 1));
  g.setBrush(QColor(0xe8, 0xee, 0xf4));
  g.drawRect(QRectF(2.5, 1.5, 11, 13));
  g.setPen(QPen(kInk, 1.2));
  // Each line runs level with the middle of its square below: the square from y 4 to 6 belongs to
  // the line at y 5.
  for (const qreal y : {5.0, 8.0, 11.0}) g.drawLine(QPointF(7, y), QPointF(11.5, y));
  g.setPen(Qt::NoPen);
  g.setBrush(kAccent);
  for (const qreal y : {4.0, 7.0, 10.0}) g.drawRect(QRectF(4, y, 2, 2));
}

}  // namespace

QIcon ActionGlyph(int index) {
  QPixmap p = Blank(16, 16);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  switch (index) {
    case 0:
      DrawGear(g);
      break;
    case 1:
      DrawKey(g, 1.0);
      break;
    case 2:
      DrawInfo(g);
      break;
    case 4:
      DrawRecords(g);
      break;
    // Index 3 and every value without a case of its own get the exit picture.
    default:
      DrawExit(g);
      break;
  }
  // Painting must be finished before the pixmap is handed on.
  g.end();
  return QIcon(p);
}

QPixmap LockPicture(int size) {
  QPixmap p = Blank(size, size);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  // The lock is designed on a 32-unit square, so size 48 scales by 1.5. The divisor is 32.0
  // because integer division would give 1.
  g.scale(size / 32.0, size / 32.0);
  g.setPen(QPen(QColor(0x7f, 0x8c, 0x8d), 3));
  g.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, so this is the upper half circle. It ends at y
  // 11, where the two straight legs begin; the body, drawn later, covers their lower ends.
  g.drawArc(QRectF(8, 2, 16, 18), 0, 180 * 16);
  g.drawLine(QPointF(8, 11), QPointF(8, 15));
  g.drawLine(QPointF(24, 11), QPointF(24, 15));
  g.setPen(Qt::NoPen);
  g.setBrush(kInk);
  g.drawRoundedRect(QRectF(4, 14, 24, 16), 3, 3);
  g.setBrush(Qt::white);
  g.drawEllipse(QPointF(16, 20.5), 2.5, 2.5);
  g.drawRect(QRectF(15, 21, 2, 5));
  g.end();
  return p;
}

QPixmap AboutPicture(int width, int height) {
  QPixmap p(width, height);
  QPainter g(&p);
  QLinearGradient sky(0, 0, 0, height);
  sky.setColorAt(0, kInk);
  sky.setColorAt(1, kAccent);
  // The gradient fills every pixel, so this pixmap needs no transparent fill first.
  g.fillRect(p.rect(), sky);
  g.setRenderHint(QPainter::Antialiasing);
  // A door with its lock.
  const QRectF door(width * 0.22, height * 0.25, width * 0.56, height * 0.6);
  g.setPen(QPen(QColor(255, 255, 255, 200), 2));
  g.setBrush(QColor(255, 255, 255, 40));
  g.drawRect(door);
  g.setBrush(QColor(0xf2, 0xc1, 0x4e));
  // The knob sits a fixed 12 pixels inside the door's right edge. At 132 x 238 that edge is at
  // 29.04 + 73.92 = 102.96, so the knob's centre is at x 90.96.
  g.drawEllipse(QPointF(door.right() - 12, door.center().y()), 5, 5);
  g.end();
  return p;
}
