// Reading files and modules out of the bundle for the running script: INC and the length of
// an entry (Ferrule::_length), the shared
// bundles attached at run time (Ferrule::_use), the "*DLMAP" code (Ferrule::_dlmap), the
// shared-library handles closed at teardown (Ferrule::dl_reg) and Ferrule::_dyndll.
#include <cstdlib>
#include <cstring>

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

}  // namespace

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
    SV *contents = script::read_inc_entry(aTHX_ instance, items >= 2 ? ST(0) : nullptr, name, length);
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
