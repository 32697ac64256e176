// Draws the two window icons (a bell outline with a green check badge on a dark or a
// white tile) and writes them as ICO files of PNG frames, plus the 256 px frames as PNG.
// The output is committed; run this only to change the artwork:
//   c++ -std=c++20 -O2 tools/make_icons.cc -lz -o /tmp/make_icons && /tmp/make_icons assets/icons
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Rgba {
  double r, g, b, a;
};

Rgba Hex(uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1};
}

struct Point {
  double x, y;
};

struct Theme {
  const char* name;
  Rgba tile, edge, bell;
};

const Rgba kGreen = Hex(0x22b35e);
const Rgba kWhite = Hex(0xffffff);

// The bell in a 24-unit box with round caps and joins: dome, flared sides, rim, and the
// clapper as an arc below the rim.
std::vector<std::vector<Point>> BellPaths() {
  std::vector<Point> body;
  auto cubic = [&](Point p0, Point p1, Point p2, Point p3) {
    for (int i = 1; i <= 32; ++i) {
      double t = i / 32.0, u = 1 - t;
      body.push_back(
          {u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
           u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
    }
  };
  // Left side from the rim up, the dome, the right side down, and back along the rim.
  body.push_back({3, 17});
  cubic({3, 17}, {3, 17}, {6, 15}, {6, 8});
  for (int i = 1; i <= 48; ++i) {
    double a = M_PI + M_PI * i / 48.0;
    body.push_back({12 + 6 * std::cos(a), 8 + 6 * std::sin(a)});
  }
  cubic({18, 8}, {18, 15}, {21, 17}, {21, 17});
  body.push_back({3, 17});

  std::vector<Point> clapper;
  for (int i = 0; i <= 24; ++i) {
    double a = M_PI / 6 + (M_PI * 2 / 3) * i / 24.0;
    clapper.push_back({12 + 2 * std::cos(a), 20 + 2 * std::sin(a)});
  }
  return {body, clapper};
}

double SegmentDistance(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0;
  return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

double PathDistance(Point p, const std::vector<Point>& path) {
  double d = 1e9;
  for (size_t i = 1; i < path.size(); ++i)
    d = std::min(d, SegmentDistance(p, path[i - 1], path[i]));
  return d;
}

// Signed distance to a rounded square [m, 1-m]² with corner radius r (negative inside).
double RoundedSquare(Point p, double m, double r) {
  double half = 0.5 - m;
  double qx = std::abs(p.x - 0.5) - half + r, qy = std::abs(p.y - 0.5) - half + r;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

// Proportions per frame size: small frames get a fuller tile, thicker strokes and a
// relatively larger badge so that the bell and the check still read at 16 px.
struct Layout {
  double margin, radius, edge;            // tile, in units of the frame
  double bell_left, bell_top, bell_span;  // where the 24-unit box goes
  double stroke;                          // bell stroke in box units
  Point badge;
  double badge_r, gap, check;
};

Layout LayoutFor(int size) {
  double px = 1.0 / size;
  Layout l;
  l.margin = size >= 48 ? 0.03 : 0;
  l.radius = 0.2;
  l.edge = std::max(0.012, px);
  if (size <= 16) {
    // 0.5 px per box unit with the rim on a pixel centre; the badge clear of the dome.
    l.bell_span = 24 * 0.5 * px, l.bell_left = 0.5 * px, l.bell_top = 3.0 * px;
    l.stroke = 1.2 / 0.5;
    l.badge = {12.8 * px, 3.2 * px}, l.badge_r = 3.2 * px, l.gap = 0.8 * px;
    l.check = 1.0 * px;
  } else if (size <= 32) {
    l.bell_span = 24 * 0.9 * px, l.bell_left = 3.5 * px, l.bell_top = 7.2 * px;
    l.stroke = 1.8 / 0.9;
    l.badge = {24.5 * px, 7.5 * px}, l.badge_r = 5.5 * px, l.gap = 1.2 * px;
    l.check = 1.5 * px;
  } else {
    l.bell_span = 0.66, l.bell_left = 0.12, l.bell_top = 0.22;
    l.stroke = std::max(2.0, 1.6 * px * 24 / l.bell_span);
    l.badge = {0.77, 0.23}, l.badge_r = 0.15, l.gap = 0.03;
    l.check = std::max(0.045, 1.6 * px);
  }
  return l;
}

Rgba Over(Rgba top, Rgba under) { return top.a >= 1 ? top : under; }

std::vector<uint8_t> Draw(const Theme& theme, int size) {
  Layout l = LayoutFor(size);
  auto bell = BellPaths();
  // The check inside the badge, relative to its centre and radius.
  std::vector<Point> check = {{-0.45, 0.02}, {-0.12, 0.34}, {0.47, -0.3}};
  for (Point& p : check) p = {l.badge.x + p.x * l.badge_r, l.badge.y + p.y * l.badge_r};

  const int n = 8;  // n×n samples per pixel
  std::vector<uint8_t> out(size * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          Point p{(x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size};
          Rgba c{0, 0, 0, 0};
          double tile = RoundedSquare(p, l.margin, l.radius);
          if (tile <= 0) c = tile > -l.edge ? theme.edge : theme.tile;
          Point q{(p.x - l.bell_left) * 24 / l.bell_span, (p.y - l.bell_top) * 24 / l.bell_span};
          if (tile <= 0 && (PathDistance(q, bell[0]) <= l.stroke / 2 ||
                            PathDistance(q, bell[1]) <= l.stroke / 2))
            c = theme.bell;
          double badge = std::hypot(p.x - l.badge.x, p.y - l.badge.y);
          if (badge <= l.badge_r + l.gap) c = Over(theme.tile, c);
          if (badge <= l.badge_r) c = kGreen;
          if (badge <= l.badge_r && PathDistance(p, check) <= l.check / 2) c = kWhite;
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      }
      uint8_t* px = &out[(y * size + x) * 4];
      auto channel = [&](double v) { return uint8_t(std::lround(a > 0 ? 255 * v / a : 0)); };
      px[0] = channel(r), px[1] = channel(g), px[2] = channel(b);
      px[3] = uint8_t(std::lround(255 * a / (n * n)));
    }
  }
  return out;
}

void Put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  Put32(png, data.size());
  std::string body = std::string(type, 4) + data;
  png += body;
  Put32(png, crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
}

std::string Png(const std::vector<uint8_t>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&rgba[y * size * 4]), size * 4);
  }
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &len,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(len);
  std::string header;
  Put32(header, size);
  Put32(header, size);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

void PutLe(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xff);
}

bool Write(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  const Theme themes[] = {
      {"dark", Hex(0x111318), Hex(0x2c313b), Hex(0xffffff)},
      {"light", Hex(0xffffff), Hex(0xd3d8e0), Hex(0x1d2129)},
  };
  const int sizes[] = {256, 128, 64, 48, 32, 16};
  for (const Theme& theme : themes) {
    std::vector<std::string> frames;
    for (int size : sizes) frames.push_back(Png(Draw(theme, size), size));
    std::string ico;
    PutLe(ico, 0, 2);
    PutLe(ico, 1, 2);
    PutLe(ico, frames.size(), 2);
    uint32_t offset = 6 + 16 * frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
      ico += char(sizes[i] & 0xff);  // 256 is written as 0
      ico += char(sizes[i] & 0xff);
      ico += '\0';  // no palette
      ico += '\0';
      PutLe(ico, 1, 2);   // planes
      PutLe(ico, 32, 2);  // bits per pixel
      PutLe(ico, frames[i].size(), 4);
      PutLe(ico, offset, 4);
      offset += frames[i].size();
    }
    for (const std::string& f : frames) ico += f;
    std::string base = dir + "/quillmark-" + theme.name;
    if (!Write(base + ".ico", ico) || !Write(base + "-256.png", frames[0])) {
      std::fprintf(stderr, "cannot write %s\n", base.c_str());
      return 1;
    }
    // Previews of every size, for looking at the small frames.
    if (std::getenv("MAKE_ICONS_PREVIEW")) {
      for (size_t i = 1; i < frames.size(); ++i)
        Write(base + "-" + std::to_string(sizes[i]) + ".png", frames[i]);
    }
  }
  return 0;
}
