/*
 * Converts between images with straight RGBA bytes and Cairo's premultiplied ARGB32 surfaces, and
 * uses that to load, save and decode pictures. PNG goes through Cairo and other bytes through
 * librsvg; both ways end in image_from_surface(), while saving starts with surface_from_image().
 * Surfaces are released by the function that made them, except the one surface_from_image()
 * returns, which belongs to its caller.
 */
#include <cctype>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal.hpp"

namespace ui {

// Does not take ownership of `s`. Reads every pixel as a 32-bit word with alpha in the top byte;
// load_png() converts other formats before it calls this.
Image image_from_surface(cairo_surface_t* s) {
  cairo_surface_flush(s);
  Image img;
  img.width = cairo_image_surface_get_width(s);
  img.height = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  img.rgba.resize(std::size_t(img.width) * std::size_t(img.height) * 4);
  for (int y = 0; y < img.height; ++y) {
    // Cairo's rows are `stride` bytes apart, which may be more than width * 4; the output rows
    // have no padding.
    auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    auto* out = img.rgba.data() + std::size_t(y) * std::size_t(img.width) * 4;
    for (int x = 0; x < img.width; ++x) {
      std::uint32_t p = row[x];
      unsigned a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Undoes the premultiplication with rounding: alpha 128 and red 64 give (64 * 255 + 64) /
      // 128 = 128. Alpha 0 is skipped to avoid dividing by zero, and 255 needs no change. The cap
      // covers a channel larger than its alpha.
      if (a && a != 255) {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      out[4 * x] = std::uint8_t(r);
      out[4 * x + 1] = std::uint8_t(g);
      out[4 * x + 2] = std::uint8_t(b);
      out[4 * x + 3] = std::uint8_t(a);
    }
  }
  return img;
}

// The caller must destroy the result, and `rgba` must hold width * height * 4 bytes, as save_png()
// checks beforehand.
cairo_surface_t* surface_from_image(const Image& img) {
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height);
  cairo_surface_flush(s);
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    const auto* in = img.rgba.data() + std::size_t(y) * std::size_t(img.width) * 4;
    for (int x = 0; x < img.width; ++x) {
      unsigned r = in[4 * x], g = in[4 * x + 1], b = in[4 * x + 2], a = in[4 * x + 3];
      // Premultiplies with rounding: red 128 at alpha 128 gives 16511 / 255 = 64.
      r = (r * a + 127) / 255;
      g = (g * a + 127) / 255;
      b = (b * a + 127) / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  // The pixels were written behind Cairo's back, so it has to be told before it uses the surface.
  cairo_surface_mark_dirty(s);
  return s;
}

tl::expected<void, Error> Image::save_png(const std::filesystem::path& path) const {
  // The name says the format; PNG is the one we write, so anything else is refused rather
  // than written as PNG under a misleading name.
  std::string ext = path.extension().string();
  // Makes ".PNG" acceptable too. The cast matters because tolower() is undefined for negative char
  // values.
  for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (ext != ".png")
    return tl::unexpected(
        Error(ext.empty() ? fmt::format("у файла «{}» нет расширения: сохраняем только PNG (.png)",
                                        path.filename().string())
                          : fmt::format("формат «{}» не поддерживается: сохраняем только PNG (.png)", ext)));
  if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4)
    return tl::unexpected(Error("пустое изображение"));
  auto* s = surface_from_image(*this);
  auto st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS)
    return tl::unexpected(Error(fmt::format("не удалось записать PNG: {}", cairo_status_to_string(st))));
  return {};
}

tl::expected<Image, Error> Image::load_png(const std::filesystem::path& path) {
  auto* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports failure through an error surface and not a null pointer, so the status is
  // checked, and the surface destroyed even then.
  auto st = cairo_surface_status(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return tl::unexpected(Error(fmt::format("не удалось прочитать PNG: {}", cairo_status_to_string(st))));
  }
  // A PNG without alpha can load as RGB24, whose top byte is unused. Painting it onto an ARGB32
  // surface gives real alpha values.
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    auto* conv = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                            cairo_image_surface_get_height(s));
    auto* cr = cairo_create(conv);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    s = conv;
  }
  auto img = image_from_surface(s);
  cairo_surface_destroy(s);
  return img;
}

// Packs the pixel as 0xRRGGBBAA, so opaque red is 0xFF0000FF. Outside the image the result is 0,
// the same as a fully transparent black pixel.
std::uint32_t Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const auto* p = rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

namespace {
// `at` never passes the end of `data`, so the subtraction in read_chunk() cannot wrap.
struct Reader {
  std::string_view data;
  std::size_t at = 0;
};
cairo_status_t read_chunk(void* closure, unsigned char* out, unsigned int len) {
  auto* r = static_cast<Reader*>(closure);
  // All or nothing: data that ends early is an error, not a short read.
  if (r->data.size() - r->at < len) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->at, len);
  r->at += len;
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

tl::expected<Image, Error> decode_image(std::string_view bytes) {
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
  // The leading bytes choose the decoder; whatever is not PNG, empty input included, goes to
  // librsvg.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), kPng, 4) == 0) {
    Reader r{bytes};
    auto* s = cairo_image_surface_create_from_png_stream(read_chunk, &r);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return tl::unexpected(Error("изображение PNG повреждено"));
    }
    auto img = image_from_surface(s);
    cairo_surface_destroy(s);
    return img;
  }
  GError* err = nullptr;
  auto* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!h) {
    // The message is copied before the error that owns it is freed.
    std::string msg = err ? err->message : "неизвестный формат";
    if (err) g_error_free(err);
    return tl::unexpected(Error(fmt::format("изображение не прочитано: {}", msg)));
  }
  double w = 0, hgt = 0;
  // With no size in pixels, or either side below 16, the picture is drawn at 256 by 256: 12 by 40
  // becomes 256 by 256, while 24 by 24 stays.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hgt) || w < 16 || hgt < 16) w = hgt = 256;
  // Rounds up so that a fractional size such as 24.5 gets 25 whole pixels and loses no edge.
  int iw = int(std::ceil(w)), ih = int(std::ceil(hgt));
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  auto* cr = cairo_create(s);
  RsvgRectangle vp{0, 0, double(iw), double(ih)};
  rsvg_handle_render_document(h, cr, &vp, nullptr);
  cairo_destroy(cr);
  g_object_unref(h);
  auto img = image_from_surface(s);
  cairo_surface_destroy(s);
  return img;
}

}  // namespace ui
