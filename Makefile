# make run   builds and starts the desktop app
# make test  builds and runs every test
# make asan  builds the C++ tests with AddressSanitizer and UndefinedBehavior-
#            Sanitizer (in build-asan) and runs them
# make tsan  builds the tests labelled "threads" with ThreadSanitizer (in
#            build-tsan) and runs them
# All install what is missing first (apt, npm) and are safe to run again.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all deps build run test asan tsan bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/quiltmark.app/Contents/MacOS/quiltmark ]; then \
	  exec $(BUILD)/quiltmark.app/Contents/MacOS/quiltmark; \
	else \
	  echo "built:"; find $(BUILD)/quiltmark.app -type f -perm -u+x | sed 's|^|  |'; \
	fi

test: build
	@BUILD=$(BUILD) scripts/test.sh

# The UI's node and browser suites need no second run: only the C++ changes.
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@UI_TESTS=0 BUILD=$(ASAN_BUILD) scripts/test.sh

# Only the threaded tests (and the programs they start) are built.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tests_threads
	@UI_TESTS=0 BUILD=$(TSAN_BUILD) scripts/test.sh -L threads

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
