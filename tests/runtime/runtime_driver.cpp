// Test driver for the runtime: runs the steps named on its command line against the real
// runtime (no launcher) and reports what it sees on standard output, one "key=value" line per
// fact, so that tests can run it as a child process and observe its environment, standard
// error and exit status.
//
//   init PATH FLAGS      vessel_init                state        runtime state and library
//   open PATH            open_instance, no parent   open-nested I  open_instance, parent I
//   open-main            open_instance(null, null)  describe I   instance I's configuration
//   extract I NAME LABEL extract_entry              tempdir I P  get_temp_dir
//   cleanup-count        clean-up list length       destruct I   vessel_destruct
//   unload | cleanup     vessel_unload / _cleanup   rmtree PATH  rmtree
//   message TEXT         print_message("%s")        alloc N L    malloc_or_warn
//   remove-env ENTRY     remove_env_entry           show-env     PERL* variables
//   setenv NAME VALUE    setenv                     pid          the process id
//   pin-library          keeps the loaded Perl library mapped until the process ends
//   remove-tempdir I     rmtree of instance I's per-process directory
//   dl-reg I PATH        opens PATH and registers it in instance I's dl_handles
//   dl-loaded PATH       whether PATH is still loaded
//   set-debug-env I      sets the debugger variables the way a debugged run does
//   adopt-spare I CODE   builds and runs an interpreter on CODE and gives it to instance I
//   plant PATH MODE UID  mkdir PATH ("{pid}" becomes the process id), chmod, chown
//   getenv NAME          one variable of the process environment
//   smoke                runs "print 6*7" in the spare interpreter
//   cycle PATH N         N rounds of open, extract, temp dir, nested open, destruct
//   check-rounds N       N compile checks of "1;" in interpreters made by vessel_create from
//                        main_instance, each destroyed; the heap growth after the first
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime_state.h"
#include "bundle_open.h"
#include "messages.h"
#include "temp_dir.h"
#include "perl_api.h"

namespace {

std::vector<RuntimeInstance *> instances;

RuntimeInstance *instance_at(const char *index) {
    const size_t i = strtoul(index, nullptr, 10);
    return i < instances.size() ? instances[i] : nullptr;
}

void add_instance(RuntimeInstance *instance) {
    if (instance == nullptr) {
        printf("open=null\n");
    } else {
        instances.push_back(instance);
        printf("open=%zu\n", instances.size() - 1);
    }
}

// Bytes as text, with zero bytes shown as "\0".
std::string printable(const char *data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\0') out += "\\0";
        else out += data[i];
    }
    return out;
}

// A list (names each ended by a zero byte, closed by an empty name) as "a,b".
std::string list_text(const char *list) {
    if (list == nullptr) return "(null)";
    std::string out;
    for (const char *name = list; *name != '\0'; name += strlen(name) + 1) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

uint32_t product_number(const RuntimeInstance *instance, int offset) {
    uint32_t value;
    memcpy(&value, instance->product + offset, sizeof value);
    return value;
}

void describe(const RuntimeInstance *instance) {
    printf("runlib=%s\n", instance->runlib_dir != nullptr ? instance->runlib_dir : "");
    printf("clean=%d\n", instance->clean);
    printf("path=%s\n", instance->current_bfs->path);
    printf("home_same=%d\n", instance->home_bfs == instance->current_bfs);
    printf("refcount=%d\n", instance->current_bfs->refcount);
    if (instance->product == nullptr) {
        printf("product=null\n");
    } else {
        printf("product=%u.%u.%u.%u\n", product_number(instance, PRODUCT_MAJOR_OFFSET),
               product_number(instance, PRODUCT_MINOR_OFFSET),
               product_number(instance, PRODUCT_RELEASE_OFFSET),
               product_number(instance, PRODUCT_BUILD_OFFSET));
        printf("version_pairs=%s\ncopyright=%s\nsuffix=%s\ncaption=%s\n", instance->version_pairs,
               instance->copyright, instance->suffix, instance->caption);
    }
    for (const SharedBundle *node = instance->shared_list; node != nullptr; node = node->next) {
        printf("shared=%s searchable=%d provides=%s\n", node->handle->path, node->searchable,
               list_text(node->provides).c_str());
    }
}

void show_library() {
    Dl_info info;
    if (psym_perl_alloc != nullptr && dladdr(reinterpret_cast<void *>(psym_perl_alloc), &info)) {
        printf("library=%s\n", info.dli_fname);
    }
}

void show_env() {
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncasecmp(*entry, "PERL", 4) == 0) printf("env=%s\n", *entry);
    }
}

void show_mode(const char *path) {
    struct stat status;
    if (path != nullptr && stat(path, &status) == 0) {
        printf("mode=%03o\n", static_cast<unsigned>(status.st_mode & 07777));
    }
}

// Builds, runs and destroys one interpreter in the spare slot: the loaded library works.
void smoke() {
    PerlInterpreter *perl = spare_interpreter;
    spare_interpreter = nullptr;
    if (perl == nullptr) perl = psym_perl_alloc();
    psym_Perl_set_context(perl);
    psym_perl_construct(perl);
    char arg0[] = "smoke", arg1[] = "-e", arg2[] = "print qq{smoke=}, 6*7, qq{\\n}";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    fflush(stdout);
    int status = psym_perl_parse(perl, nullptr, 3, argv, nullptr);
    if (status == 0) status = psym_perl_run(perl);
    perl->Iorigenviron = environ;
    psym_perl_destruct(perl);
    psym_perl_free(perl);
    psym_Perl_set_context(nullptr);
    printf("smoke_status=%d\n", status);
}

// What a debugged run leaves for vessel_destruct to take back.
void set_debug_env(RuntimeInstance *instance) {
    instance->perl5db_env = strdup("PERL5DB=BEGIN { require 'perl5db.pl' }");
    putenv(instance->perl5db_env);
    instance->perldb_opts_env = strdup("PERLDB_OPTS=NonStop");
    putenv(instance->perldb_opts_env);
    putenv(const_cast<char *>("PERL_RL_USE_TRK=0"));
}

// An interpreter built and run the way a run instance's is, left for vessel_destruct.
void adopt_spare(RuntimeInstance *instance, const char *code) {
    PerlInterpreter *perl = spare_interpreter != nullptr ? spare_interpreter : psym_perl_alloc();
    spare_interpreter = nullptr;
    void *saved = psym_Perl_get_context();
    psym_Perl_set_context(perl);
    psym_perl_construct(perl);
    *psym_PL_use_safe_putenv = false;
    char arg0[] = "adopted", arg1[] = "-e";
    std::string program = code;
    char *argv[] = {arg0, arg1, program.data(), nullptr};
    int status = psym_perl_parse(perl, nullptr, 3, argv, nullptr);
    if (status == 0) status = psym_perl_run(perl);
    instance->perl = perl;
    psym_Perl_set_context(saved);
    printf("adopted=%d context_restored=%d\n", status, psym_Perl_get_context() == saved);
}

// Interpreters built and destroyed one after another, the way Ferrule::_check does it: the
// heap in use after the first round and after the last one.
void check_rounds(int rounds) {
    size_t after_first = 0;
    for (int round = 0; round < rounds; ++round) {
        RuntimeInstance *instance = main_instance;
        char arg0[] = "checked";
        char *argv[] = {arg0, nullptr};
        const int status =
            vessel_create(&instance, nullptr, "1;", 1, argv, nullptr, VESSEL_END_IN_RUN);
        if (status != 0) printf("check_status=%d\n", status);
        if (instance != main_instance) vessel_destruct(instance);
        if (round == 0) after_first = mallinfo2().uordblks;
    }
    const size_t after_last = mallinfo2().uordblks;
    printf("check_rounds=%d\nheap_growth_kib=%ld\n", rounds,
           (static_cast<long>(after_last) - static_cast<long>(after_first)) / 1024);
}

void cycle(const char *path, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        RuntimeInstance *instance = open_instance(path, nullptr);
        if (instance == nullptr) continue;
        for (const char *name : {"*", "*RUNLIB", "*USE", "missing"}) {
            free(extract_entry(instance->current_bfs->archive, name, "cycle"));
        }
        get_temp_dir(instance, 0);
        get_temp_dir(instance, 1);
        RuntimeInstance *nested = open_instance(nullptr, instance);
        vessel_destruct(nested);
        vessel_destruct(instance);
    }
    printf("cycled=%d\n", rounds);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (step == "init") {
            const char *path = next();
            const int flags = atoi(next());
            printf("init=%d\n", vessel_init(path, flags));
        } else if (step == "state") {
            printf("initialized=%d\n", vessel_initialized);
            printf("spare=%d\n", spare_interpreter != nullptr);
            printf("main=%d\n", main_instance != nullptr);
            printf("perl5lib=%s\n", saved_perl5lib != nullptr ? saved_perl5lib : "(null)");
            if (vessel_initialized) show_library();
        } else if (step == "open") {
            add_instance(open_instance(next(), nullptr));
        } else if (step == "open-nested") {
            add_instance(open_instance(nullptr, instance_at(next())));
        } else if (step == "open-main") {
            add_instance(open_instance(nullptr, nullptr));
        } else if (step == "describe") {
            describe(instance_at(next()));
        } else if (step == "extract") {
            RuntimeInstance *instance = instance_at(next());
            const char *name = next();
            const char *label = next();
            bfs_iter entry;
            const bfs_header *archive = instance->current_bfs->archive;
            char *text = extract_entry(archive, name, label);
            if (text == nullptr) {
                printf("entry=null\n");
            } else {
                bfs_find_file(archive, name, static_cast<int>(strlen(name)), &entry);
                const uint32_t length = bfs_iter_get_file_length(&entry);
                printf("entry=%s terminated=%d\n", printable(text, length).c_str(),
                       text[length] == '\0');
                free(text);
            }
        } else if (step == "tempdir") {
            RuntimeInstance *instance = instance_at(next());
            const char *dir = get_temp_dir(instance, atoi(next()));
            printf("tempdir=%s\n", dir != nullptr ? dir : "(null)");
            show_mode(dir);
        } else if (step == "cleanup-count") {
            int count = 0;
            for (CleanupEntry *entry = cleanup_list; entry != nullptr; entry = entry->next) ++count;
            printf("cleanup_count=%d\n", count);
        } else if (step == "destruct") {
            const size_t index = strtoul(next(), nullptr, 10);
            printf("destruct=%d\n", vessel_destruct(instances.at(index)));
            instances[index] = nullptr;
        } else if (step == "unload") {
            vessel_unload();
            printf("unloaded\n");
        } else if (step == "cleanup") {
            vessel_cleanup();
            printf("cleaned\n");
        } else if (step == "remove-tempdir") {  // as a script might, before clean-up
            const char *process_dir = get_temp_dir(instance_at(next()), 1);
            printf("rmtree=%d\n", process_dir != nullptr ? rmtree(process_dir) : -2);
        } else if (step == "rmtree") {
            printf("rmtree=%d\n", rmtree(next()));
        } else if (step == "message") {
            print_message("%s", next());
        } else if (step == "alloc") {
            const uint64_t size = strtoull(next(), nullptr, 10);
            void *block = malloc_or_warn(size, next());
            printf("alloc=%s\n", block != nullptr ? "ok" : "null");
            free(block);
        } else if (step == "remove-env") {
            remove_env_entry(strdup(next()));
        } else if (step == "show-env") {
            show_env();
        } else if (step == "setenv") {
            const char *name = next();
            setenv(name, next(), 1);
        } else if (step == "pid") {
            printf("pid=%d\n", static_cast<int>(getpid()));
        } else if (step == "pin-library") {
            // Keeps the Perl library mapped after vessel_unload closes it, so that leak
            // reports can still name it (and its own allocations be told apart).
            Dl_info info;
            if (dladdr(reinterpret_cast<void *>(psym_perl_alloc), &info)) {
                dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
        } else if (step == "dl-reg") {
            RuntimeInstance *instance = instance_at(next());
            instance->dl_handles[instance->dl_count++] = dlopen(next(), RTLD_NOW | RTLD_LOCAL);
        } else if (step == "dl-loaded") {
            void *handle = dlopen(next(), RTLD_NOW | RTLD_NOLOAD);
            printf("dl_loaded=%d\n", handle != nullptr);
            if (handle != nullptr) dlclose(handle);
        } else if (step == "set-debug-env") {
            set_debug_env(instance_at(next()));
        } else if (step == "adopt-spare") {
            RuntimeInstance *instance = instance_at(next());
            adopt_spare(instance, next());
        } else if (step == "plant") {  // what another user could do before us
            std::string path = next();
            const size_t at = path.find("{pid}");
            if (at != std::string::npos) path.replace(at, 5, std::to_string(getpid()));
            const mode_t mode = static_cast<mode_t>(strtoul(next(), nullptr, 8));
            const int uid = atoi(next());
            const bool planted = mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0 &&
                                 (uid < 0 || chown(path.c_str(), uid, uid) == 0);
            printf("planted=%d\n", planted);
        } else if (step == "getenv") {
            const char *name = next();
            const char *value = getenv(name);
            printf("%s=%s\n", name, value != nullptr ? value : "(unset)");
        } else if (step == "smoke") {
            smoke();
        } else if (step == "check-rounds") {
            check_rounds(atoi(next()));
        } else if (step == "cycle") {
            const char *path = next();
            cycle(path, atoi(next()));
        } else {
            fprintf(stderr, "runtime_driver: unknown step '%s'\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
