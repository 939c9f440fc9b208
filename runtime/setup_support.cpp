// What the set-up code (the "*SETUP" entry) leaves to the runtime, because compiling it as
// Perl would cost every start more than the rest of the set-up code together:
// Ferrule::Setup::later(NAME) compiles a section of the set-up text on first use, and
// Ferrule::Setup::prepare(NAME, SECTIONS, TARGET, ...) installs at every start the routines
// that compile their section when first called, the overloading of the @INC object and of
// the %INC values, and $^X. Which routine lives in which section is the set-up code's own
// knowledge: it hands the list to prepare.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_state.h"
#include "script_interface.h"
#include "temp_dir.h"

namespace {

constexpr std::string_view fresh_module_class = "Ferrule::FreshModule";
constexpr std::string_view module_class = "Ferrule::Module";
// The classes of the @INC object and of the %INC values, and the routine each stringifies
// through.
constexpr std::string_view overloaded_classes[] = {"Ferrule::Bundle", "Ferrule::Module",
                                                   "Ferrule::FreshModule"};

}  // namespace

// Compiles the section NAME of the set-up text ("#section NAME" up to the next "#section"
// line) in package Ferrule::Setup, once per interpreter. $@ is kept as it was; a section that
// fails to compile raises its error. The text is compiled with no pragmas of the caller's
// (an evaluation from the runtime starts with none); each section switches warnings off
// itself. (No objects with destructors here: the evaluation may leave by a long jump.)
void script::compile_setup_section(pTHX_ std::string_view name) {
    HV *compiled = psym_Perl_get_hv(aTHX_ "Ferrule::Setup::compiled_sections", GV_ADD);
    const I32 key_length = static_cast<I32>(name.size());
    if (psym_Perl_hv_common_key_len(aTHX_ compiled, name.data(), key_length, HV_FETCH_JUST_SV,
                                    nullptr, 0) != nullptr) {
        return;
    }
    // Marked first: a section that asks for another compiled below it does not loop.
    psym_Perl_hv_common_key_len(aTHX_ compiled, name.data(), key_length, HV_FETCH_ISSTORE,
                                psym_Perl_newSViv(aTHX_ 1), 0);

    char heading[80];
    if (name.size() > sizeof heading - 12) script::raise("The set-up code has no such section");
    const int heading_length = std::snprintf(heading, sizeof heading, "\n#section %.*s\n",
                                             static_cast<int>(name.size()), name.data());
    SV *setup = script::read_inc_entry(aTHX_ fetch_vessel(aTHX), nullptr, "*SETUP", 6);
    const std::string_view all = setup != nullptr && SvPOK(setup)
                                     ? std::string_view(SvPVX(setup), SvCUR(setup))
                                     : std::string_view();
    const size_t found = all.find(std::string_view(heading, static_cast<size_t>(heading_length)));
    if (found == std::string_view::npos) script::raise("The set-up code has no such section");
    const size_t start = found + 1;
    const size_t next = all.find("\n#section ", start);
    const std::string_view section = all.substr(
        start, next == std::string_view::npos ? std::string_view::npos : next + 1 - start);

    constexpr std::string_view prefix = "package Ferrule::Setup;\n#line 1 \"ferrule-setup\"\n";
    constexpr std::string_view suffix = "; 1";
    const size_t length = prefix.size() + section.size() + suffix.size();
    SV *code = script::mortal(aTHX_ psym_Perl_newSV(aTHX_ length));
    char *out = SvPVX(code);
    std::memcpy(out, prefix.data(), prefix.size());
    std::memcpy(out + prefix.size(), section.data(), section.size());
    std::memcpy(out + prefix.size() + section.size(), suffix.data(), suffix.size());
    out[length] = '\0';
    SvCUR_set(code, length);
    SvPOK_only(code);

    psym_Perl_push_scope(aTHX);
    psym_Perl_save_scalar(aTHX_ PL_errgv);  // local $@
    // The set-up text is not tainted, whatever the statement that led here read: perl starts
    // each statement of a Perl routine untainted, and this is one.
    const bool tainted = PL_tainted;
    PL_tainted = FALSE;
    psym_Perl_eval_pv(aTHX_ SvPVX(code), TRUE);
    PL_tainted = tainted;
    psym_Perl_pop_scope(aTHX);
}

namespace {

// Whether `sv` is a reference to an object of `class_name`.
bool is_object_of(SV *sv, std::string_view class_name) {
    if (!SvROK(sv) || !SvOBJECT(SvRV(sv))) return false;
    HV *stash = SvSTASH(SvRV(sv));
    const char *stash_name = stash != nullptr ? HvNAME_get(stash) : nullptr;
    return stash_name != nullptr &&
           class_name == std::string_view(stash_name, HvNAMELEN_get(stash));
}

// Calls the routine named by `target` with the arguments this XSUB was called with (which are
// still on the stack above its mark) in the caller's context, leaving its results as this
// XSUB's: what `goto &target` does in a Perl routine.
void pass_on(pTHX_ I32 ax, I32 items, SV *target) {
    SV **mark = PL_stack_base + ax - 1;
    PL_stack_sp = mark + items;
    if (++PL_markstack_ptr == PL_markstack_max) psym_Perl_markstack_grow(aTHX);
    *PL_markstack_ptr = static_cast<I32>(mark - PL_stack_base);
    const I32 count = psym_Perl_call_sv(aTHX_ target, GIMME_V);
    PL_stack_sp = PL_stack_base + ax + count - 1;
}

// Appends `parts` to the text of `length` bytes in `out` and ends it with a zero byte; false
// when that does not fit. (At every start: snprintf's format parsing cost more than the rest.)
bool append(char *out, size_t size, size_t &length, std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) {
        if (part.size() >= size - length) return false;
        std::memcpy(out + length, part.data(), part.size());
        length += part.size();
    }
    out[length] = '\0';
    return true;
}

// The words of a line, split at spaces.
std::string_view next_word(std::string_view &line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// Calls the routine NAME with two arguments, in void context.
void call_with_two(pTHX_ const char *name, SV *first, SV *second) {
    SV **sp = PL_stack_sp;
    if (PL_stack_max - sp < 2) sp = psym_Perl_stack_grow(aTHX_ sp, sp, 2);
    if (++PL_markstack_ptr == PL_markstack_max) psym_Perl_markstack_grow(aTHX);
    *PL_markstack_ptr = static_cast<I32>(sp - PL_stack_base);
    *++sp = first;
    *++sp = second;
    PL_stack_sp = sp;
    psym_Perl_call_sv(aTHX_ script::mortal(aTHX_ psym_Perl_newSVpv(aTHX_ name, 0)),
                      G_VOID | G_DISCARD);
}

// The routines installed by prepare: each compiles its sections, puts its target in its own
// place (so that later calls, method calls included, go straight there) and passes its first
// call on. It holds the fields "SECTION ...", TARGET and NAME, each ended by a zero byte. A
// routine that has been replaced since (a wrapper holds on to it) keeps passing its calls on.
XS_EXTERNAL(XS_lazy_routine) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    SV *fields = static_cast<SV *>(XSANY.any_ptr);
    const char *text = SvPVX(fields);  // zero-terminated fields: SECTIONS, TARGET, NAME
    const char *target = text + std::strlen(text) + 1;
    const char *name = target + std::strlen(target) + 1;
    for (std::string_view sections(text), section; !(section = next_word(sections)).empty();) {
        script::compile_setup_section(aTHX_ section);
    }
    GV *target_glob = psym_Perl_gv_fetchpv(aTHX_ target, 0, SVt_PVCV);
    GV *own_glob = psym_Perl_gv_fetchpv(aTHX_ name, 0, SVt_PVCV);
    if (target_glob != nullptr && GvCV(target_glob) != nullptr && own_glob != nullptr &&
        GvCV(own_glob) == cv) {
        // This routine's own reference is left to the interpreter's end: it is running.
        CV *replacement = GvCV(target_glob);
        SvREFCNT_inc_simple_void_NN(replacement);
        GvCV_set(own_glob, replacement);
        GvCVGEN(own_glob) = 0;
        psym_Perl_mro_method_changed_in(aTHX_ GvSTASH(own_glob));
    }
    pass_on(aTHX_ ax, items, script::mortal(aTHX_ psym_Perl_newSVpv(aTHX_ target, 0)));
}

// Overloading's "always true" and "fallback" methods.
XS_EXTERNAL(XS_always) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    PERL_UNUSED_VAR(items);
    script::return_one(aTHX_ ax, &PL_sv_yes);
}

// complete_tree's search: the tree's path in `path`, and its length; 0 when it is not there.
size_t complete_tree_path(pTHX_ char *path, size_t size) {
    RuntimeInstance *instance = fetch_vessel(aTHX);
    const char *root = get_temp_dir(instance, instance->clean);
    SV *tree = script::read_inc_entry(aTHX_ instance, nullptr, "*TREE", 5);
    if (root == nullptr || tree == nullptr || !SvPOK(tree)) return 0;
    const std::string_view digest(SvPVX(tree), strnlen(SvPVX(tree), SvCUR(tree)));
    size_t length = 0;
    if (digest.empty() || !append(path, size - 16, length, {root, digest})) return 0;
    // As the set-up code's owned_by_us($dir) && -d _ && -f "$dir/.complete".
    struct stat directory {};
    if (lstat(path, &directory) != 0 || !S_ISDIR(directory.st_mode) ||
        directory.st_uid != geteuid() || (directory.st_mode & 022) != 0) {
        return 0;
    }
    size_t marker_length = length;
    append(path, size, marker_length, {"/.complete"});
    struct stat marker {};
    const bool complete = stat(path, &marker) == 0 && S_ISREG(marker.st_mode);
    path[length] = '\0';
    return complete ? length : 0;
}

// The module tree's directory when an earlier start (or this one) has written it whole:
// what the set-up code's tree_directory (section "tree") finds there, found without compiling
// that section; null when that section has to look further, and write the tree. Code that
// only compares an @INC entry or prints it (perl's message for a module it cannot find lists
// @INC) then costs a start next to nothing. $! stays as it was.
SV *complete_tree(pTHX) {
    SV *known = psym_Perl_get_sv(aTHX_ "Ferrule::Setup::complete_tree", 0);
    if (known != nullptr && SvPOK(known)) return known;
    const int saved_errno = errno;  // finding the temporary root may set it
    char path[PATH_MAX];
    const size_t length = complete_tree_path(aTHX_ path, sizeof path);
    errno = saved_errno;
    if (length == 0) return nullptr;
    // (GV_ADDMULTI: a variable made while the program compiles draws "used only once" under -w.)
    SV *found = psym_Perl_get_sv(aTHX_ "Ferrule::Setup::complete_tree", GV_ADDMULTI);
    psym_Perl_sv_setpvn(aTHX_ found, path, length);
    return found;
}

// Ferrule::Setup::tree_path, also the stringification of the @INC object and of %INC values.
// A %INC value read for the first time (by perl, for the name of the file it compiles) reads
// as the module's name and becomes a Ferrule::Module; anything else is the module tree's
// path, or a module's file there: from complete_tree, else tree_directory (section "tree").
XS_EXTERNAL(XS_tree_path) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items >= 1 && is_object_of(ST(0), fresh_module_class)) {
        SV *object = ST(0);
        psym_Perl_sv_bless(aTHX_ object, psym_Perl_gv_stashpvn(aTHX_ module_class.data(),
                                                               module_class.size(), GV_ADD));
        STRLEN length;
        const char *name = script::string_value(aTHX_ SvRV(object), &length);
        SV *copy = psym_Perl_newSVpvn(aTHX_ name, length);
        if (SvUTF8(SvRV(object))) SvUTF8_on(copy);
        script::return_one(aTHX_ ax, script::mortal(aTHX_ copy));
        return;
    }
    const bool module = items >= 1 && is_object_of(ST(0), module_class);
    SV *name = module ? SvRV(ST(0)) : nullptr;
    // A module's value: its copy in the tree, or its name when the tree lacks it (a module of
    // a shared bundle). Names marked UTF-8 or odd are left to the set-up code.
    const bool plain_name = name != nullptr && SvPOK(name) && !SvUTF8(name) && !SvMAGICAL(name) &&
                            std::memchr(SvPVX(name), '\0', SvCUR(name)) == nullptr;
    if (SV *tree = !module || plain_name ? complete_tree(aTHX) : nullptr) {
        char path[PATH_MAX];
        size_t length = 0;
        if (!module) {
            script::return_one(
                aTHX_ ax, script::mortal(aTHX_ psym_Perl_newSVpvn(aTHX_ SvPVX(tree), SvCUR(tree))));
            return;
        }
        if (append(path, sizeof path, length,
                   {std::string_view(SvPVX(tree), SvCUR(tree)), "/",
                    std::string_view(SvPVX(name), SvCUR(name))})) {
            const int saved_errno = errno;
            struct stat status {};
            const bool found = stat(path, &status) == 0 && S_ISREG(status.st_mode);
            errno = saved_errno;
            script::return_one(
                aTHX_ ax,
                script::mortal(aTHX_ found ? psym_Perl_newSVpvn(aTHX_ path, length)
                                           : psym_Perl_newSVpvn(aTHX_ SvPVX(name), SvCUR(name))));
            return;
        }
    }
    script::compile_setup_section(aTHX_ "tree");
    pass_on(aTHX_ ax, items,
            script::mortal(aTHX_ psym_Perl_newSVpv(aTHX_ "Ferrule::Setup::tree_directory", 0)));
}

// Whether an eval block or string of the program waits for the failure of the require that
// asked the @INC method for a file, reading the frames caller() reports from the first one
// outside that method: a BEGIN block (and so a `use`) runs inside an eval frame of its own,
// which does not count, and neither does the frame of a file being required. (The debugger's
// DB::sub frames are not among caller's.)
bool failure_is_caught(pTHX) {
    const CV *debugger_sub = PL_DBsub != nullptr ? GvCV(PL_DBsub) : nullptr;
    bool in_begin = false;
    for (const PERL_SI *info = PL_curstackinfo; info != nullptr; info = info->si_prev) {
        for (I32 index = info->si_cxix; index >= 0; --index) {
            const PERL_CONTEXT *context = &info->si_cxstack[index];
            switch (CxTYPE(context)) {
                case CXt_EVAL: {
                    const bool of_require = CxOLD_OP_TYPE(context) != OP_ENTEREVAL &&
                                            context->blk_eval.old_namesv != nullptr;
                    if (!of_require && !in_begin) return true;
                    in_begin = false;
                    break;
                }
                case CXt_SUB: {
                    const CV *sub = context->blk_sub.cv;
                    if (sub == debugger_sub) break;
                    // (A sub named by a HEK is a lexical one, never BEGIN.)
                    const GV *gv =
                        CvNAMED(sub) ? nullptr : static_cast<XPVCV *>(SvANY(sub))->xcv_gv_u.xcv_gv;
                    in_begin = gv != nullptr && GvNAMELEN(gv) == 5 &&
                               std::memcmp(GvNAME(gv), "BEGIN", 5) == 0;
                    break;
                }
                case CXt_FORMAT: in_begin = false; break;
                default: break;  // blocks and loops are no frames of caller's
            }
        }
    }
    return false;
}

// The @INC object's eq and ne (XSANY: 1 for ne). Its string, the module tree's path, always
// holds a "/": compared with a defined plain string or number without one (as in
// `pop @INC if $INC[-1] eq '.'`, which many modules run as they load), the answer needs no
// tree. Anything else compares the strings (tree_eq, section "compare").
XS_EXTERNAL(XS_bundle_equal) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    const bool negated = XSANY.any_i32 != 0;
    SV *other = items >= 2 ? ST(1) : &PL_sv_undef;
    if (!SvROK(other) && !SvMAGICAL(other) &&
        ((SvPOK(other) && std::memchr(SvPVX(other), '/', SvCUR(other)) == nullptr) ||
         (!SvPOK(other) && (SvIOK(other) || SvNOK(other))))) {
        script::return_one(aTHX_ ax, negated ? &PL_sv_yes : &PL_sv_no);
        return;
    }
    script::compile_setup_section(aTHX_ "compare");
    pass_on(aTHX_ ax, items,
            script::mortal(aTHX_ psym_Perl_newSVpv(
                aTHX_ negated ? "Ferrule::Setup::tree_ne" : "Ferrule::Setup::tree_eq", 0)));
}

CV *install(pTHX_ const char *name, XSUBADDR_t function) {
    return psym_Perl_newXS(aTHX_ name, function, VESSEL_SOURCE_NAME);
}

// A routine of the set-up code's: in Ferrule::Setup unless the name is qualified.
bool append_qualified(char *out, size_t size, size_t &length, std::string_view name) {
    const bool bare = name.find("::") == std::string_view::npos;
    return append(out, size, length, {bare ? "Ferrule::Setup::" : "", name});
}

}  // namespace

// Ferrule::Setup::missing_file(SELF, NAME), the @INC method's answer for a file the bundle
// lacks: nothing, with $! ENOENT, as perl's own search of directories leaves it (a failed
// require then ends the program with perl's status). For a module whose absence ends the
// program (no eval waits for the failure) the set-up code's missing_module (section
// "missing") also notes a hint for the exit; programs that probe for optional modules in an
// eval compile none of it.
XS_EXTERNAL(XS_missing_file) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    STRLEN length = 0;
    const char *name = items >= 2 ? script::string_value(aTHX_ ST(1), &length) : "";
    const bool module = length > 3 && std::memcmp(name + length - 3, ".pm", 3) == 0;
    if (module && !failure_is_caught(aTHX)) {
        script::compile_setup_section(aTHX_ "missing");
        pass_on(aTHX_ ax, items,
                script::mortal(aTHX_ psym_Perl_newSVpv(aTHX_ "Ferrule::Setup::missing_module", 0)));
        return;
    }
    errno = ENOENT;
    script::return_empty(aTHX_ ax);
}

XS_EXTERNAL(XS_Ferrule__Setup_later) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items != 1) script::raise("Usage: later(NAME)");
    STRLEN length;
    const char *name = script::string_value(aTHX_ ST(0), &length);
    // A copy: the argument may change while the section runs.
    SV *copy = script::mortal(aTHX_ psym_Perl_newSVpvn(aTHX_ name, length));
    script::compile_setup_section(aTHX_ std::string_view(SvPVX(copy), SvCUR(copy)));
    script::return_empty(aTHX_ ax);
}

// prepare(LIST): LIST has a line "NAME TARGET SECTION..." per routine to install: NAME
// compiles the SECTIONs on its first call and becomes TARGET. Then tree_path, the
// overloading and $^X.
XS_EXTERNAL(XS_Ferrule__Setup_prepare) {
    dXSARGS;
    PERL_UNUSED_VAR(sp);
    if (items != 3 || !SvROK(ST(1)) || SvTYPE(SvRV(ST(1))) != SVt_PVAV) {
        script::raise("Usage: prepare(LIST, ARRAY, SYSTEM_INC)");
    }
    STRLEN list_length;
    const char *list_text = script::string_value(aTHX_ ST(0), &list_length);
    std::string_view list(list_text, list_length);
    while (!list.empty()) {
        const size_t end = std::min(list.find('\n'), list.size());
        std::string_view line = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        const std::string_view name = next_word(line);
        const std::string_view target = next_word(line);
        if (name.empty()) continue;
        // "SECTION ...\0TARGET\0NAME"; lives as long as the interpreter, as the routine does.
        char fields[512];
        size_t fields_length = 0;
        bool fits = !target.empty() && append(fields, sizeof fields, fields_length, {line});
        fits = fits && append_qualified(fields, sizeof fields, ++fields_length, target);
        const size_t name_start = ++fields_length;
        fits = fits && append_qualified(fields, sizeof fields, fields_length, name);
        if (!fits) script::raise("Usage: prepare(LIST, ARRAY, SYSTEM_INC)");
        SV *fields_sv = psym_Perl_newSVpvn(aTHX_ fields, fields_length);
        CV *routine =
            psym_Perl_newXS(aTHX_ fields + name_start, XS_lazy_routine, VESSEL_SOURCE_NAME);
        CvXSUBANY(routine).any_ptr = fields_sv;
    }
    install(aTHX_ "Ferrule::Setup::tree_path", XS_tree_path);
    install(aTHX_ "Ferrule::Setup::missing_file", XS_missing_file);

    // Overloading without overload.pm: the marker scalar "()" and the methods overloading
    // looks up; as a string, an object of these classes is tree_path's answer.
    for (const std::string_view class_name : overloaded_classes) {
        char name[64];
        size_t length = 0;
        append(name, sizeof name, length, {class_name, "::()"});
        psym_Perl_sv_setiv(aTHX_ psym_Perl_get_sv(aTHX_ name, GV_ADD), 1);
        for (const std::string_view method : {"((", "()", "(bool"}) {
            length = 0;
            append(name, sizeof name, length, {class_name, "::", method});
            install(aTHX_ name, XS_always);
        }
        length = 0;
        append(name, sizeof name, length, {class_name, "::(\"\""});
        install(aTHX_ name, XS_tree_path);
    }
    CvXSUBANY(install(aTHX_ "Ferrule::Bundle::(eq", XS_bundle_equal)).any_i32 = 0;
    CvXSUBANY(install(aTHX_ "Ferrule::Bundle::(ne", XS_bundle_equal)).any_i32 = 1;

    // $^X runs this executable as perl, with the bundle's modules.
    char pid_digits[24];
    char *const digits_end = pid_digits + sizeof pid_digits;
    char *digits = digits_end;
    for (unsigned long pid = static_cast<unsigned long>(getpid()); digits == digits_end || pid != 0;
         pid /= 10) {
        *--digits = static_cast<char>('0' + pid % 10);
    }
    char executable[48];
    size_t length = 0;
    append(executable, sizeof executable, length,
           {"/proc/", std::string_view(digits, static_cast<size_t>(digits_end - digits)), "/exe"});
    psym_Perl_sv_setpv(aTHX_ psym_Perl_get_sv(aTHX_ "\030", GV_ADD), executable);

    // The @INC object: alone in @INC, or in front of perl's directories with SYSTEM_INC.
    // Run as perl, @INC is run_as_perl's (section as_perl) to arrange.
    SV *object = ST(1);
    SV *system_inc = ST(2);
    psym_Perl_sv_bless(aTHX_ object, psym_Perl_gv_stashpvn(aTHX_ "Ferrule::Bundle", 15, GV_ADD));
    SV *as_perl = psym_Perl_get_sv(aTHX_ "Ferrule::as_perl", 0);
    if (as_perl != nullptr && script::is_true(aTHX_ as_perl)) {
        script::compile_setup_section(aTHX_ "as_perl");
        call_with_two(aTHX_ "Ferrule::Setup::run_as_perl", object, system_inc);
    } else {
        AV *inc = GvAV(PL_incgv);
        SV *entry = psym_Perl_newRV_noinc(aTHX_ SvREFCNT_inc_simple_NN(SvRV(object)));
        if (script::is_true(aTHX_ system_inc)) {
            psym_Perl_av_unshift(aTHX_ inc, 1);
            if (psym_Perl_av_store(aTHX_ inc, 0, entry) == nullptr) script::mortal(aTHX_ entry);
        } else {
            psym_Perl_av_clear(aTHX_ inc);
            psym_Perl_av_push(aTHX_ inc, entry);
        }
    }
    script::return_empty(aTHX_ ax);
}
