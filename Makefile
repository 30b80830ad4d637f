# make demo   - installs what is missing, builds, runs the quickstart
# make test   - installs what is missing, builds, runs every test
# make sanitize - the test suite against an AddressSanitizer + UBSan build
# make bench  - side-by-side benchmarks (reports only)

PYTHON ?= python3
SYSTEM_PACKAGES := cmake ninja-build g++ libtbb-dev libopenblas-dev liblapacke-dev libboost1.81-dev doctest-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps system-deps python-deps build cpp-test test sanitize demo bench clean

deps: system-deps python-deps

system-deps:
	@missing=$$(for p in $(SYSTEM_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

python-deps:
	$(PYTHON) -m pip install -q -r requirements-dev.txt

build: deps
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps .

cpp-test: deps
	cmake -S . -B build/cpp -G Ninja -DVESK_CPP_TESTS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/cpp -j $(JOBS) --target vesk_cpp_tests
	./build/cpp/vesk_cpp_tests

test: build cpp-test
	$(PYTHON) -m pytest -q tests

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

clean:
	rm -rf build
