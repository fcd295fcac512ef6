#pragma once
// Small COM objects of our own: reference counting, QueryInterface for one interface, and an
// owning pointer for the runtime's objects.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace nuo::shell {

// Holds one reference to a COM object and releases it.
template <class I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_) p_->Release();
    }
    // Takes a pointer and adds a reference of its own.
    static ComPtr retain(I* p) {
        ComPtr c;
        c.p_ = p;
        if (p) p->AddRef();
        return c;
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what it held and hands out the slot.
    I** put() {
        *this = ComPtr();
        return &p_;
    }
    template <class J>
    ComPtr<J> query() const {
        ComPtr<J> out;
        if (p_) p_->QueryInterface(J::kIID, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    I* p_ = nullptr;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM objects end through Release

// IUnknown for an object that implements interface I.
template <class I>
class ComObject : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || answers(riid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~ComObject() = default;
    // The interfaces besides IUnknown that QueryInterface hands out: I, unless a subclass says more.
    virtual bool answers(REFIID riid) { return IsEqualIID(riid, I::kIID); }

private:
    std::atomic<ULONG> refs_{1};
};

// A one-method handler interface (Invoke) backed by a function.
template <class I, class... A>
class Handler final : public ComObject<I> {
public:
    explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }
    // A new handler with its one reference held by the returned pointer.
    static ComPtr<I> make(std::function<HRESULT(A...)> fn) {
        ComPtr<I> p;
        *p.put() = new Handler(std::move(fn));
        return p;
    }

private:
    std::function<HRESULT(A...)> fn_;
};

#pragma GCC diagnostic pop

}  // namespace nuo::shell
