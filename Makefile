# The README's commands: run, test, build, install, uninstall. Everything else
# is CMake + Ninja under build/.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests mostly wait (for servers, sound played in real time, time limits), so
# twice as many run at once as there are build jobs, and at least 20: on two
# cores, 12 at once left them idle a third of the time while the long cases
# waited, and took 130 s where 20 took 103-114 s.
# scripts/test-under-load proves the suite at that count on busy cores.
TEST_JOBS ?= $(shell j=$$(( 2 * $(JOBS) )); echo $$(( j > 20 ? j : 20 )))
CMAKE_FLAGS ?=
# whisper.cpp for the local whisper back end: AUTO, ON (required) or OFF.
WHISPER ?= AUTO
# Where make install puts the programs, the shipped files and the docs;
# PREFIX=~/.local needs no root.
PREFIX ?= /usr/local

.PHONY: run test build deps whisper configure clean install uninstall

deps:
	@scripts/install-deps $(BUILD)

# Built once into $(BUILD)/whisper-cache; AUTO goes on without it when that fails.
whisper: deps
	@case "$(WHISPER)" in \
	  OFF|off) ;; \
	  ON|on) JOBS=$(JOBS) scripts/build-whisper $(BUILD) ;; \
	  *) JOBS=$(JOBS) scripts/build-whisper $(BUILD) || \
	     echo "warning: scripts/build-whisper failed; building without local whisper" >&2 ;; \
	esac

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPARLOX_WHISPER=$(WHISPER) $(CMAKE_FLAGS) >/dev/null

build: configure
	@start=$$(date +%s); cmake --build $(BUILD) -j $(JOBS); rc=$$?; \
	 echo "build took $$(( $$(date +%s) - start )) s"; exit $$rc

run: build
	exec $(BUILD)/src/parloxd

# whisper.cpp first, so that the configure step finds it.
test: whisper
	@$(MAKE) --no-print-directory build
	@start=$$(date +%s); \
	 ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS); rc=$$?; \
	 echo "tests took $$(( $$(date +%s) - start )) s"; \
	 if [ $$rc != 0 ]; then scripts/failed-checks $(BUILD); fi; exit $$rc

# Installs what `make build` built, building nothing: a `sudo make install`
# would leave root's files in $(BUILD). A leading ~ is expanded here, for
# shells that leave PREFIX=~/... as it is.
install:
	@test -x $(BUILD)/src/parloxd -a -x $(BUILD)/src/parlox -a -f $(BUILD)/cmake_install.cmake || \
	 { echo "make install: nothing built in $(BUILD)/ yet: run make build first" >&2; exit 1; }
	cmake --install $(BUILD) --prefix "$(abspath $(patsubst ~/%,$(HOME)/%,$(patsubst ~,$(HOME),$(PREFIX))))"

# What the last install wrote, from the record it left in $(BUILD).
PARLOX_INSTALL_RECORD ?= $(BUILD)/parlox-install-record.txt
uninstall:
	@cmake "-DRECORD=$(PARLOX_INSTALL_RECORD)" -P cmake/ParloxUninstall.cmake

clean:
	rm -rf $(BUILD)
