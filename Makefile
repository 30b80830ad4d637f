# make demo   - installs what is missing, builds, runs the quickstart
# make test   - installs what is missing, builds, runs every test
# make sanitize - the test suite against an AddressSanitizer + UBSan build
# make bench  - side-by-side benchmarks (reports only)
# make wheel  - the abi3 wheel, repaired to a manylinux tag, in wheelhouse/
#
# Everything Python goes into the project's own environment .venv, made from
# SYSTEM_PYTHON (3.11 or later); the system's interpreter is never written to.

SYSTEM_PYTHON ?= python3
VENV := $(CURDIR)/.venv
override PYTHON := $(VENV)/bin/python
export PATH := $(VENV)/bin:$(PATH)
# What pip cannot bring: a C++ compiler, Python's headers and venv module
# (for Debian's python3), and doctest for the C++ unit tests.
SYSTEM_PACKAGES := g++ python3-dev python3-venv doctest-dev
JOBS ?= $(shell nproc)

.PHONY: deps system-deps python-deps build cpp-test test sanitize demo bench wheel clean

deps: system-deps python-deps

# Debian/Ubuntu only (skipped where dpkg is absent): installs the missing
# packages as root, or through sudo; without either it names them and stops.
system-deps:
	@command -v dpkg-query >/dev/null || exit 0; \
	missing=$$(for p in $(SYSTEM_PACKAGES); do \
	  [ "$$(dpkg-query -W -f='$${Status}' $$p 2>/dev/null)" = "install ok installed" ] || echo $$p; done); \
	[ -z "$$missing" ] && exit 0; \
	if [ "$$(id -u)" = 0 ]; then sudo=; \
	elif command -v sudo >/dev/null; then sudo=sudo; \
	else echo "Missing system packages: $$missing" >&2; \
	  echo "Ask an administrator to run: apt-get install $$missing" >&2; exit 1; fi; \
	echo "installing system packages:" $$missing; \
	$$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$missing

python-deps: $(VENV)/.deps-stamp

$(VENV)/.deps-stamp: requirements-dev.txt requirements-build.txt requirements-test.txt | system-deps
	@[ -x $(PYTHON) ] || $(SYSTEM_PYTHON) -m venv $(VENV)
	$(PYTHON) -m pip install -q --upgrade pip
	$(PYTHON) -m pip install -q -r requirements-dev.txt
	@touch $@

# Always run: pip rebuilds incrementally in build/<wheel tag>, so the
# installed module is always the tree as it is now.
build: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

cpp-test: deps
	cmake -S . -B build/cpp -G Ninja -DVESK_CPP_TESTS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/cpp -j $(JOBS) --target vesk_cpp_tests
	./build/cpp/vesk_cpp_tests

test: build cpp-test
	$(PYTHON) -m pytest -q tests
	mypy --strict examples/quickstart.py

# The extension is built without the stable ABI's import restrictions being
# relevant here; the interpreter itself is not instrumented, so the runtime is
# preloaded. LeakSanitizer checks the C++ tests (they free everything they
# make) but not the Python suite: the interpreter and NumPy leave much of
# their memory to the operating system at exit (even `python3 -c pass`
# reports leaks), the module keeps its classes and the shared borrow table for
# the process, and every allocation of the module is made under interpreter
# frames (when the stack is not cut short in them), so a suppression file
# could not tell the module's leaks from the interpreter's.
sanitize: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON -DVESK_CPP_TESTS=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/asan -j $(JOBS)
	./build/asan/vesk_cpp_tests
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONPATH=build/asan VESK_EXPECT_SANITIZED=1 $(PYTHON) -m pytest -q -p no:cacheprovider tests

demo: build
	$(PYTHON) examples/quickstart.py

bench: build
	$(PYTHON) bench/run_all.py

# A clean, isolated build (pip fetches the build requirements), then
# auditwheel: oneTBB and OpenBLAS stay out of the wheel, since the tbb and
# scipy-openblas32 dependencies install them and the module finds them there.
wheel: deps
	rm -rf build/wheel dist wheelhouse
	$(PYTHON) -m pip wheel -q --no-deps -w dist -C build-dir=build/wheel .
	auditwheel repair --exclude libtbb.so.12 --exclude libtbbmalloc.so.2 --exclude libscipy_openblas.so -w wheelhouse dist/*.whl
	@ls wheelhouse/*.whl

clean:
	rm -rf build dist wheelhouse
