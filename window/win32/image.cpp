#include "window/win32/image.h"

#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

namespace {

// Releases a COM interface when it goes out of scope.
template <typename Interface>
class ComPointer {
 public:
  ComPointer() = default;
  ~ComPointer() {
    if (pointer_) pointer_->Release();
  }
  ComPointer(const ComPointer&) = delete;
  ComPointer& operator=(const ComPointer&) = delete;
  Interface** out() { return &pointer_; }
  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

// A top-down 32-bit DIB section of the given size, and its pixels.
HBITMAP CreateTopDownBitmap(int width, int height, void** pixels) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, pixels, nullptr, 0);
}

}  // namespace

Win32Image::~Win32Image() {
  if (bitmap_) DeleteObject(bitmap_);
  if (stretched_) DeleteObject(stretched_);
}

bool Win32Image::LoadResource(HINSTANCE instance, int id) {
  const HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));
  if (!found) return false;
  const HGLOBAL loaded = ::LoadResource(instance, found);
  const auto* bytes = static_cast<const BYTE*>(LockResource(loaded));
  const DWORD size = SizeofResource(instance, found);
  if (!bytes || size == 0) return false;

  ComPointer<IWICImagingFactory> factory;
  ComPointer<IStream> stream;
  ComPointer<IWICBitmapDecoder> decoder;
  ComPointer<IWICBitmapFrameDecode> frame;
  ComPointer<IWICFormatConverter> converter;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out())))) {
    return false;
  }
  // The stream keeps its own copy of the resource bytes.
  *stream.out() = SHCreateMemStream(bytes, size);
  if (!stream.get() ||
      FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                              decoder.out())) ||
      FAILED(decoder->GetFrame(0, frame.out())) ||
      FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return false;
  }
  UINT width = 0;
  UINT height = 0;
  converter->GetSize(&width, &height);
  void* pixels = nullptr;
  const HBITMAP bitmap =
      CreateTopDownBitmap(static_cast<int>(width), static_cast<int>(height), &pixels);
  if (!bitmap) return false;
  const UINT stride = width * 4;
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(pixels)))) {
    DeleteObject(bitmap);
    return false;
  }
  if (bitmap_) DeleteObject(bitmap_);
  bitmap_ = bitmap;
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  return true;
}

void Win32Image::StretchInto(HDC dc, int width, int height) {
  if (stretched_) DeleteObject(stretched_);
  stretched_ = CreateCompatibleBitmap(dc, width, height);
  stretchedWidth_ = width;
  stretchedHeight_ = height;
  if (!stretched_) return;
  const HDC source = CreateCompatibleDC(dc);
  const HDC target = CreateCompatibleDC(dc);
  const HGDIOBJ oldSource = SelectObject(source, bitmap_);
  const HGDIOBJ oldTarget = SelectObject(target, stretched_);
  SetStretchBltMode(target, HALFTONE);
  SetBrushOrgEx(target, 0, 0, nullptr);
  StretchBlt(target, 0, 0, width, height, source, 0, 0, width_, height_, SRCCOPY);
  SelectObject(target, oldTarget);
  SelectObject(source, oldSource);
  DeleteDC(target);
  DeleteDC(source);
}

void Win32Image::DrawStretched(HDC dc, const RECT& target) {
  const int width = target.right - target.left;
  const int height = target.bottom - target.top;
  if (!bitmap_ || width <= 0 || height <= 0) return;
  if (!stretched_ || width != stretchedWidth_ || height != stretchedHeight_) {
    StretchInto(dc, width, height);
  }
  if (!stretched_) return;
  RECT part;
  if (GetClipBox(dc, &part) == ERROR || !IntersectRect(&part, &part, &target)) return;
  const HDC source = CreateCompatibleDC(dc);
  const HGDIOBJ previous = SelectObject(source, stretched_);
  BitBlt(dc, part.left, part.top, part.right - part.left, part.bottom - part.top, source,
         part.left - target.left, part.top - target.top, SRCCOPY);
  SelectObject(source, previous);
  DeleteDC(source);
}
