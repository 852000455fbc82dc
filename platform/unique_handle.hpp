#pragma once

#include <utility>

namespace platform
{

// Sole owner of a pointer to a C library object, released through the
// library's own unref function when it goes out of scope.
template <typename T, T *(*Unref)(T *)> class UniqueHandle
{
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(T *handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle &&other) noexcept : handle_(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] T *get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    [[nodiscard]] T *release() { return std::exchange(handle_, nullptr); }

    // A reset to the handle already owned keeps it: releasing it first would
    // leave the owner holding a handle that may be gone.
    void reset(T *handle = nullptr)
    {
        if (handle == handle_)
            return;
        if (handle_)
            Unref(handle_);
        handle_ = handle;
    }

  private:
    T *handle_ = nullptr;
};

} // namespace platform
