// Reading files and modules out of the bundle for the running script: INC and the length of
// an entry (Ferrule::_length), the runtime's @INC hook (Ferrule::_native_inc), the shared
// bundles attached at run time (Ferrule::_use), the "*DLMAP" code (Ferrule::_dlmap), the
// shared-library handles closed at teardown (Ferrule::dl_reg) and Ferrule::_dyndll.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "script_interface.h"
#include "bundle_open.h"
#include "integrity.h"

namespace {

// Longest entry name the archive format can hold; longer names are never found.
constexpr STRLEN longest_entry_name = 65535;

// Whether a "*PROVIDE" list (names each ended by a zero byte, closed by an empty name)
// holds `name` exactly.
bool provides_name(const char *provides, const char *name, STRLEN length) {
    for (const char *entry = provides; *entry != '\0';) {
        const size_t entry_length = std::strlen(entry);
        if (entry_length == length && std::memcmp(entry, name, length) == 0) return true;
        entry += entry_length + 1;
    }
    return false;
}

bool holds(const bfs_handle *handle, const char *name, STRLEN length, bfs_iter *found) {
    return bfs_find_file(handle->archive, name, static_cast<int>(length), found) != 0;
}

// The archive INC reads NAME from, with `found` positioned on the entry; null when none
// qualifies. `first` is the first argument when the call had two or more.
bfs_handle *find_for_inc(RuntimeInstance *instance, SV *first, const char *name, STRLEN length,
                         bfs_iter *found) {
    if (length > longest_entry_name) return nullptr;
    if (first != nullptr && SvIOK(first)) {
        // An archive handle number: only attached shared bundles are matched by number.
        const IV number = SvIVX(first);
        for (SharedBundle *node = instance->shared_list; node; node = node->next) {
            if (script::handle_number(node->handle) != number) continue;
            if (node->provides && !provides_name(node->provides, name, length)) return nullptr;
            return holds(node->handle, name, length, found) ? node->handle : nullptr;
        }
        return nullptr;
    }
    if (holds(instance->current_bfs, name, length, found)) return instance->current_bfs;
    if (first != nullptr) return nullptr;  // two or more arguments: the current archive only
    for (SharedBundle *node = instance->shared_list; node; node = node->next) {
        if (!node->searchable) continue;
        if (node->provides && !provides_name(node->provides, name, length)) continue;
        if (holds(node->handle, name, length, found)) return node->handle;
    }
    return nullptr;
}

// Evaluates an archive's "*DLMAP" code, if it has one; its error propagates to the caller.
// The code is evaluated from a mortal copy so that the entry's text is freed before the
// evaluation can die.
void eval_dlmap(pTHX_ const bfs_handle *handle) {
    char *text = extract_entry(handle->archive, "*DLMAP", "dlmap");
    if (text == nullptr) return;
    SV *code = script::mortal(aTHX_ psym_Perl_newSVpv(aTHX_ text, 0));
    std::free(text);
    psym_Perl_eval_pv(aTHX_ SvPVX(code), TRUE);
}

// Unpacks the entry `found` stands on into `into` (its length in bytes); false when the
// archive cannot give it.
bool unpack_entry(bfs_iter *found, char *into) {
    check_entry_or_exit(found);
    vessel_mutex_lock(VESSEL_LINE_INC_LOCK);
    const bool unpacked = bfs_iter_get_file(found, into) != nullptr;
    vessel_mutex_unlock(VESSEL_LINE_INC_UNLOCK);
    return unpacked;
}

// Calls the set-up code's sub `name` with the runtime hook's own arguments, which stay where
// they are on the stack; its results take their place. Returns their number.
I32 call_with_hook_arguments(pTHX_ const char *name, I32 ax, I32 items) {
    GV *gv = psym_Perl_gv_fetchpv(aTHX_ name, 0, SVt_PVCV);
    CV *sub = gv != nullptr ? GvCV(gv) : nullptr;
    if (sub == nullptr) script::raise("Panic: the set-up code has no Perl @INC hook");
    I32 *mark = ++PL_markstack_ptr;  // PUSHMARK
    if (mark == PL_markstack_max) mark = psym_Perl_markstack_grow(aTHX);
    *mark = ax - 1;
    PL_stack_sp = PL_stack_base + ax + items - 1;
    return psym_Perl_call_sv(aTHX_ reinterpret_cast<SV *>(sub), G_LIST);
}

// "#line 1 \"NAME\"\n" and the entry `found` stands on in a new in-memory file, read from
// its start; -1 when that fails (the caller then leaves it to the Perl hook).
int module_file(const char *name, STRLEN length, bfs_iter *found) {
    const int fd = memfd_create("module", MFD_CLOEXEC);
    if (fd < 0) return -1;
    constexpr char line_start[] = "#line 1 \"";
    constexpr char line_end[] = "\"\n";
    const size_t header_length = sizeof line_start - 1 + length + sizeof line_end - 1;
    const size_t total = header_length + bfs_iter_get_file_length(found);
    char *text = static_cast<char *>(std::malloc(total ? total : 1));
    bool written = text != nullptr;
    if (written) {
        std::memcpy(text, line_start, sizeof line_start - 1);
        std::memcpy(text + sizeof line_start - 1, name, length);
        std::memcpy(text + sizeof line_start - 1 + length, line_end, sizeof line_end - 1);
        written = unpack_entry(found, text + header_length);
    }
    // pwrite leaves the file's offset at its start, where perl reads from.
    for (size_t done = 0; written && done < total;) {
        const ssize_t count = pwrite(fd, text + done, total - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        if (written) done += static_cast<size_t>(count);
    }
    std::free(text);
    if (written) return fd;
    close(fd);
    return -1;
}

// A Perl file handle reading `fd`: an anonymous glob, of no package (perl takes its PerlIO
// stream and drops it); null when PerlIO cannot take the descriptor.
SV *handle_on(pTHX_ int fd) {
    PerlIO *file = psym_PerlIO_fdopen(fd, "r+");
    if (file == nullptr) return nullptr;
    GV *gv = reinterpret_cast<GV *>(psym_Perl_newSV(aTHX_ 0));
    psym_Perl_gv_init_pvn(aTHX_ gv, nullptr, "$fh", 3, 0);
    IO *io = GvIOp(psym_Perl_gv_add_by_type(aTHX_ gv, SVt_PVIO));
    IoIFP(io) = file;
    IoOFP(io) = file;
    IoTYPE(io) = IoTYPE_RDWR;
    return script::mortal(aTHX_ psym_Perl_newRV_noinc(aTHX_ reinterpret_cast<SV *>(gv)));
}

}  // namespace

// Ferrule::Bundle::INC with `ferrule pack --native-inc`, installed by Ferrule::_native_inc:
// what the Perl hook of the set-up code does for a module the bundle holds, without a call
// of Perl code. The %INC value reads as the module's name the first time (perl reads it for
// the file name it compiles) and as its path in the module tree after that, through the
// overloading of Ferrule::FreshModule that the set-up code installs. Everything else (a
// module of %in_tree, Pod/Usage.pm, a name marked UTF-8, a %INC with magic, no in-memory
// file) goes to the Perl hook, which then does all of it, and a file the bundle lacks
// straight to the runtime's answer for it (missing_file). $! stays as it was.
XS_EXTERNAL(XS_Ferrule_native_inc_hook) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    const int saved_errno = errno;
    int fd = -1;
    STRLEN length = 0;
    const char *name = nullptr;
    if (items == 2) name = script::string_value(aTHX_ ST(1), &length);
    HV *in_tree = static_cast<HV *>(CvXSUBANY(cv).any_ptr);
    HV *inc = GvHV(PL_incgv);
    bfs_iter found;
    bfs_handle *archive = nullptr;
    const bool common = name != nullptr && !SvUTF8(ST(1)) && inc != nullptr && !SvRMAGICAL(inc) &&
                        !(length == 12 && std::memcmp(name, "Pod/Usage.pm", 12) == 0) &&
                        (HvTOTALKEYS(in_tree) == 0 ||
                         psym_Perl_hv_common_key_len(aTHX_ in_tree, name, static_cast<I32>(length),
                                                     HV_FETCH_ISEXISTS, nullptr, 0) == nullptr);
    if (common) archive = find_for_inc(fetch_vessel(aTHX), nullptr, name, length, &found);
    if (archive != nullptr) fd = module_file(name, length, &found);
    SV *handle = fd >= 0 ? handle_on(aTHX_ fd) : nullptr;
    if (handle == nullptr) {
        if (fd >= 0) close(fd);
        PL_stack_sp = PL_stack_base + ax + items - 1;
        if (common && archive == nullptr) {
            // What the Perl hook does for a file the bundle lacks (its results are ours).
            errno = saved_errno;
            call_with_hook_arguments(aTHX_ "Ferrule::Setup::missing_file", ax, items);
        } else {
            errno = saved_errno;
            call_with_hook_arguments(aTHX_ "Ferrule::Setup::inc_in_perl", ax, items);
        }
        return;
    }
    psym_Perl_sv_setiv(aTHX_ psym_Perl_get_sv(aTHX_ "Ferrule::_bfs", GV_ADDMULTI),
                       script::handle_number(archive));
    SV *module = psym_Perl_newSVpvn(aTHX_ name, length);
    SV *value = psym_Perl_newRV_noinc(aTHX_ module);
    psym_Perl_sv_bless(aTHX_ value,
                       psym_Perl_gv_stashpvn(aTHX_ "Ferrule::FreshModule", 20, GV_ADD));
    psym_Perl_hv_common_key_len(aTHX_ inc, name, static_cast<I32>(length), HV_FETCH_ISSTORE, value,
                                0);
    errno = saved_errno;
    script::return_one(aTHX_ ax, handle);
}

// Ferrule::_native_inc(\%in_tree): installs the runtime's hook as Ferrule::Bundle::INC; the
// modules of %in_tree (which run from the module tree) it leaves to the Perl hook.
XS_EXTERNAL(XS_Ferrule__native_inc) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items != 1 || !SvROK(ST(0)) || SvTYPE(SvRV(ST(0))) != SVt_PVHV)
        script::raise("Usage: _native_inc(\\%in_tree)");
    CV *hook = psym_Perl_newXS(aTHX_ "Ferrule::Bundle::INC", XS_Ferrule_native_inc_hook,
                               VESSEL_SOURCE_NAME);
    CvXSUBANY(hook).any_ptr = SvREFCNT_inc_simple_NN(SvRV(ST(0)));  // as long as the hook
    script::return_empty(aTHX_ ax);
}

SV *script::read_inc_entry(pTHX_ RuntimeInstance *instance, SV *first, const char *name,
                           STRLEN length) {
    bfs_iter found;
    bfs_handle *archive = find_for_inc(instance, first, name, length, &found);
    if (archive == nullptr) return nullptr;

    // One allocation: the entry is unpacked straight into the result's own buffer.
    const uint32_t file_length = bfs_iter_get_file_length(&found);
    SV *contents = script::mortal(aTHX_ psym_Perl_newSV(aTHX_ file_length ? file_length : 1));
    check_entry_or_exit(&found);
    vessel_mutex_lock(VESSEL_LINE_INC_LOCK);
    if (bfs_iter_get_file(&found, SvPVX(contents)) != nullptr) {
        SvCUR_set(contents, file_length);
        SvPVX(contents)[file_length] = '\0';
        SvPOK_only(contents);
    }
    vessel_mutex_unlock(VESSEL_LINE_INC_UNLOCK);

    SV *bfs_number = psym_Perl_get_sv(aTHX_ "Ferrule::_bfs", GV_ADDMULTI);
    psym_Perl_sv_setiv(aTHX_ bfs_number, script::handle_number(archive));
    return contents;
}

XS_EXTERNAL(XS_INC) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    RuntimeInstance *instance = fetch_vessel(aTHX);
    if (items < 1) {
        script::return_one(aTHX_ ax, &PL_sv_undef);
        return;
    }
    STRLEN length;
    const char *name = script::string_value(aTHX_ ST(items - 1), &length);
    SV *contents =
        script::read_inc_entry(aTHX_ instance, items >= 2 ? ST(0) : nullptr, name, length);
    script::return_one(aTHX_ ax, contents != nullptr ? contents : &PL_sv_undef);
}

XS_EXTERNAL(XS_Ferrule__use) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items != 2) {
        script::return_empty(aTHX_ ax);
        return;
    }
    RuntimeInstance *instance = fetch_vessel(aTHX);
    const int searchable = script::is_true(aTHX_ ST(1)) ? 1 : 0;
    STRLEN length;
    const char *file = script::string_value(aTHX_ ST(0), &length);
    SharedBundle *node = attach_shared_bundle(instance, file, searchable);
    if (node == nullptr) {
        script::return_empty(aTHX_ ax);
        return;
    }
    if (node->searchable && node->provides == nullptr) eval_dlmap(aTHX_ node->handle);
    script::return_one(
        aTHX_ ax,
        script::mortal(aTHX_ psym_Perl_newSViv(aTHX_ script::handle_number(node->handle))));
}

XS_EXTERNAL(XS_Ferrule__dlmap) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    PERL_UNUSED_VAR(items);
    RuntimeInstance *instance = fetch_vessel(aTHX);
    eval_dlmap(aTHX_ instance->current_bfs);
    for (SharedBundle *node = instance->shared_list; node; node = node->next) {
        if (node->searchable && node->provides == nullptr) eval_dlmap(aTHX_ node->handle);
    }
    script::return_empty(aTHX_ ax);
}

XS_EXTERNAL(XS_Ferrule_dl_reg) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items != 1) script::raise("Usage: dl_reg(handle)");
    void *handle =
        reinterpret_cast<void *>(static_cast<intptr_t>(script::integer_value(aTHX_ ST(0))));
    RuntimeInstance *instance = fetch_vessel(aTHX);
    // Beyond the capacity the handle is dropped: that library stays open until exit.
    if (instance->dl_count < VESSEL_DL_HANDLES) {
        instance->dl_handles[instance->dl_count++] = handle;
    }
    script::return_empty(aTHX_ ax);
}

XS_EXTERNAL(XS_Ferrule__dyndll) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    PERL_UNUSED_VAR(items);
    script::return_one(aTHX_ ax, script::mortal(aTHX_ psym_Perl_newSViv(aTHX_ 0)));
}

// The unpacked length of the entry INC would read for NAME (one argument), without
// unpacking it; undef when there is none. The set-up code compares it with the size of a
// cached copy before it reuses the copy.
XS_EXTERNAL(XS_Ferrule__length) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items != 1) script::raise("Usage: _length(NAME)");
    RuntimeInstance *instance = fetch_vessel(aTHX);
    STRLEN length;
    const char *name = script::string_value(aTHX_ ST(0), &length);
    bfs_iter found;
    if (find_for_inc(instance, nullptr, name, length, &found) == nullptr) {
        script::return_one(aTHX_ ax, &PL_sv_undef);
        return;
    }
    script::return_one(aTHX_ ax, script::mortal(aTHX_ psym_Perl_newSViv(
                                     aTHX_ static_cast<IV>(bfs_iter_get_file_length(&found)))));
}
