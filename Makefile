# make run   builds and starts the desktop app
# make test  builds and runs every test
# Both install what is missing first (apt, npm) and are safe to run again.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench clean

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

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
