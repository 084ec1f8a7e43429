/*
 * Holds either a value or an error in the same storage, with _isError telling which of the two is
 * alive. Constructors build one member in place, and copying, moving, reading and destroying all
 * branch on that flag. The void specialisation keeps a plain error member instead, and Optional
 * reuses the general form with an empty error type.
 */
#pragma once

#include "asserts.h"

#include <new>
#include <type_traits>
#include <utility>

namespace VYC {

// A value or an error. Accessing the side that is not held is a programming
// fault: it is reported through ASSERT, and the access then yields a
// default-constructed object instead of reading uninitialised memory.
template <typename T, typename Error>
class Result
{
    // With one type for both sides, an argument could not show whether a value or an error is
    // meant.
    static_assert(!std::is_same<T, Error>::value, "Result needs distinct value and error types");

public:
    Result(T value)
        : _isError(false)
    {
        new (&_value) T(std::move(value));
    }
    // The error constructor is only usable where the types cannot be mixed up.
    template <typename E, typename = std::enable_if_t<std::is_same<std::decay_t<E>, Error>::value>>
    Result(E &&error)
        : _isError(true)
    {
        new (&_error) Error(std::forward<E>(error));
    }
    Result(const Result &other)
        : _isError(other._isError)
    {
        if (_isError)
            new (&_error) Error(other._error);
        else
            new (&_value) T(other._value);
    }
    // The source keeps its flag and a moved-from member, which its own destructor still destroys.
    Result(Result &&other)
        : _isError(other._isError)
    {
        if (_isError)
            new (&_error) Error(std::move(other._error));
        else
            new (&_value) T(std::move(other._value));
    }
    Result &operator=(const Result &other)
    {
        if (this != &other) {
            // destroy() picks the member by the old flag, so it has to run before _isError takes
            // the other side's state. The self-assignment test above keeps it from destroying the
            // very object about to be copied.
            destroy();
            _isError = other._isError;
            if (_isError)
                new (&_error) Error(other._error);
            else
                new (&_value) T(other._value);
        }
        return *this;
    }
    Result &operator=(Result &&other)
    {
        if (this != &other) {
            destroy();
            _isError = other._isError;
            if (_isError)
                new (&_error) Error(std::move(other._error));
            else
                new (&_value) T(std::move(other._value));
        }
        return *this;
    }
    ~Result() { destroy(); }

    explicit operator bool() const { return !_isError; }
    bool isValid() const { return !_isError; }

    const T &operator*() const & { return get(); }
    T operator*() &&
    {
        if (_isError) {
            ASSERT(!_isError, "Result: value read from an error");
            return T();
        }
        return std::move(_value);
    }
    const T *operator->() const { return &get(); }

    const T &get() const
    {
        if (_isError) {
            ASSERT(!_isError, "Result: value read from an error");
            // Static because a reference is returned: the fallback must outlive the call. It also
            // means operator-> yields a non-null pointer even on an error.
            static const T fallback{};
            return fallback;
        }
        return _value;
    }

    const Error &error() const &
    {
        if (!_isError) {
            ASSERT(_isError, "Result: error read from a value");
            static const Error fallback{};
            return fallback;
        }
        return _error;
    }
    Error error() &&
    {
        if (!_isError) {
            ASSERT(_isError, "Result: error read from a value");
            return Error();
        }
        return std::move(_error);
    }

private:
    // Leaves _isError as it was and no member alive, so a caller must build a new member at once
    // or be ending the object's life.
    void destroy()
    {
        if (_isError)
            _error.~Error();
        else
            _value.~T();
    }

    // Members of a union are neither constructed nor destroyed automatically, hence the placement
    // new and the explicit destructor calls.
    union {
        T _value;
        Error _error;
    };
    bool _isError;
};

// Success without a value, or an error.
template <typename Error>
class Result<void, Error>
{
public:
    Result() = default;
    Result(Error error)
        : _error(std::move(error))
        , _isError(true)
    {
    }

    explicit operator bool() const { return !_isError; }
    bool isValid() const { return !_isError; }

    // Needs no fallback object, since _error exists on success too, default-constructed.
    const Error &error() const
    {
        ASSERT(_isError, "Result: error read from a success");
        return _error;
    }

private:
    Error _error{};
    bool _isError = false;
};

struct NoResultData
{
};

// A value or nothing.
template <typename T>
class Optional : public Result<T, NoResultData>
{
public:
    using Result<T, NoResultData>::Result;
    // Passing NoResultData selects the error constructor, so an empty Optional tests false.
    Optional()
        : Result<T, NoResultData>(NoResultData{})
    {
    }
};

} // namespace VYC
