// The model's own compact byte form. These bytes are written by the model's
// builders and read back by the listing; they never come from the volume, so
// reading them needs no bounds checks beyond what the writer guarantees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void U8(uint8_t value) { out_.push_back(value); }
    void Fixed(uint64_t value, unsigned width)
    {
        for (unsigned i = 0; i < width; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    // Seven bits a byte, low first: most counts and lengths take one byte.
    void Count(uint64_t value)
    {
        while (value >= 0x80) {
            out_.push_back(static_cast<uint8_t>(value | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<uint8_t>(value));
    }
    void Bytes(const uint8_t* bytes, size_t size) { out_.insert(out_.end(), bytes, bytes + size); }
    void Text(std::string_view text)
    {
        Count(text.size());
        out_.insert(out_.end(), text.begin(), text.end());
    }
    size_t Size() const { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

class ByteReader {
public:
    explicit ByteReader(const uint8_t* in) : in_(in) {}

    uint8_t U8() { return *in_++; }
    uint64_t Fixed(unsigned width)
    {
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value |= uint64_t{in_[i]} << (8 * i);
        in_ += width;
        return value;
    }
    uint64_t Count()
    {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t byte = *in_++;
            value |= uint64_t{byte & 0x7Fu} << shift;
            if (byte < 0x80) return value;
        }
    }
    std::string_view Text()
    {
        const size_t length = static_cast<size_t>(Count());
        std::string_view text(reinterpret_cast<const char*>(in_), length);
        in_ += length;
        return text;
    }
    void Skip(size_t bytes) { in_ += bytes; }
    const uint8_t* Position() const { return in_; }

private:
    const uint8_t* in_;
};
