# The two commands of the README. Everything else is CMake + Ninja under build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps configure clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@start=$$(date +%s); cmake --build $(BUILD) -j $(JOBS); \
	 echo "build took $$(( $$(date +%s) - start )) s"

run: build
	exec $(BUILD)/src/parloxd

test: build
	@start=$$(date +%s); \
	 ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); rc=$$?; \
	 echo "tests took $$(( $$(date +%s) - start )) s"; exit $$rc

clean:
	rm -rf $(BUILD)
