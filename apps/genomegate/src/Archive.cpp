#include <glob.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "TemporaryFiles.h"
#include "TextHelpers.h"
#include "genomegate/Genomegate.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"

namespace genomegate {

namespace {

const std::string kTop = REFERENCE_ARCHIVE_TOP_LEVEL_DIR;
namespace fs = std::filesystem;

bool has(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& entry : list)
        if (entry == item) return true;
    return false;
}

bool present(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> matches(const std::string& pattern) {
    glob_t found{};
    const int status = ::glob(pattern.c_str(), 0, nullptr, &found);
    std::vector<std::string> paths;
    if (status == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return paths;
}

// One member of a verbose listing with C-quoted names.
struct Member {
    char type = '?';
    unsigned long long size = 0;
    std::string name;
    std::string target;  // of a symbolic or hard link
};

// Reads a C-quoted text starting at `at` (on its opening quote); `at` moves past the closing quote.
std::string c_unquote(const std::string& line, std::size_t& at) {
    if (at >= line.size() || line[at] != '"') throw std::runtime_error("unexpected archive listing line: " + line);
    std::string out;
    for (++at; at < line.size(); ++at) {
        char c = line[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (c != '\\' || at + 1 >= line.size()) {
            out.push_back(c);
            continue;
        }
        c = line[++at];
        if (c >= '0' && c <= '7') {
            int value = 0;
            for (int digits = 0; digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++digits)
                value = value * 8 + (line[at++] - '0');
            --at;
            out.push_back(static_cast<char>(value));
            continue;
        }
        switch (c) {
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'v':
                out.push_back('\v');
                break;
            default:
                out.push_back(c);
        }
    }
    throw std::runtime_error("unexpected archive listing line: " + line);
}

Member parse_listing_line(const std::string& line) {
    Member member;
    member.type = line.empty() ? '?' : line[0];
    // mode, owner/group, size (or device numbers), date, time, then the quoted name
    std::size_t at = 0;
    std::string size_text;
    for (int field = 0; field < 5; ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ') ++at;
        if (field == 2) size_text = line.substr(begin, at - begin);
    }
    while (at < line.size() && line[at] == ' ') ++at;
    member.name = c_unquote(line, at);
    if (size_text.find_first_not_of("0123456789") == std::string::npos && !size_text.empty())
        member.size = std::stoull(size_text);
    for (const char* arrow : {" -> ", " link to "}) {
        if (line.compare(at, std::string_view(arrow).size(), arrow) == 0) {
            at += std::string_view(arrow).size();
            member.target = c_unquote(line, at);
        }
    }
    return member;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        auto slash = path.find('/', begin);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(begin, slash - begin);
        if (!part.empty() && part != ".") parts.push_back(part);
        begin = slash + 1;
    }
    return parts;
}

std::string normalised(const std::string& name) {
    std::string out;
    for (const auto& part : components(name)) out += (out.empty() ? "" : "/") + part;
    return out;
}

// Whether a symbolic link at `name` pointing to `target` stays in the working folder: its target
// may climb with leading ".." no higher than the link's own folder allows, and never after a
// name, which could itself be a link.
bool link_stays_inside(const std::string& name, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    const auto depth = static_cast<long>(components(name).size()) - 1;
    long climbs = 0;
    bool named = false;
    for (const auto& part : components(target)) {
        if (part != "..") {
            named = true;
        } else if (named || ++climbs > depth) {
            return false;
        }
    }
    return true;
}

std::string refusal(const std::string& archive, const Member& member, const std::string& reason) {
    return "Refusing reference archive " + archive + ": member '" + member.name + "' " + reason;
}

// The symbolic links of the archive so far, by normalised name, with their targets.
using Links = std::unordered_map<std::string, std::string>;

void check_member(const std::string& archive, const Member& member, const Links& links) {
    if (member.name.empty() || member.name[0] == '/')
        throw std::invalid_argument(refusal(archive, member, "is absolute"));
    const auto parts = components(member.name);
    std::string prefix;
    for (const auto& part : parts) {
        if (part == "..") throw std::invalid_argument(refusal(archive, member, "climbs out with '..'"));
        if (links.count(prefix)) throw std::invalid_argument(refusal(archive, member, "lies under the link " + prefix));
        prefix += (prefix.empty() ? "" : "/") + part;
    }
    switch (member.type) {
        case '-':
        case 'd':
            return;
        case 'l':
            if (!link_stays_inside(member.name, member.target))
                throw std::invalid_argument(refusal(archive, member, "links to '" + member.target + "' outside"));
            return;
        case 'h': {
            if (member.target.empty() || member.target[0] == '/' || has(components(member.target), ".."))
                throw std::invalid_argument(refusal(archive, member, "hard-links to '" + member.target + "' outside"));
            // A target reached through a link of the archive may be a link the checks never saw.
            std::string through;
            for (const auto& part : components(member.target)) {
                if (links.count(through))
                    throw std::invalid_argument(refusal(archive, member, "hard-links through the link " + through));
                through += (through.empty() ? "" : "/") + part;
            }
            // A hard link to a symbolic link is a second symbolic link with the same target, but in the
            // hard link's folder.
            const auto link = links.find(normalised(member.target));
            if (link != links.end() && !link_stays_inside(member.name, link->second))
                throw std::invalid_argument(refusal(
                    archive, member, "hard-links to the link '" + member.target + "', which would point outside"));
            return;
        }
        default:
            throw std::invalid_argument(
                refusal(archive, member, std::string("is of type '") + member.type + "', not a file, folder or link"));
    }
}

// A folder made under a temporary name in the working folder and removed with everything in it
// unless its content has been moved out. A run stopped by a signal cannot remove it: the next run
// removes what such a run left.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& stem) {
        const std::string prefix = "." + stem + ".tmp.";
        remove_left_over(prefix);
        std::string pattern = prefix + "XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a folder in the working folder: " + support::errno_text(errno));
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    // Folders named as mkdtemp names a scratch folder of `prefix`; links and files stay.
    static void remove_left_over(const std::string& prefix) {
        for (const auto& entry : fs::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_directory() &&
                !entry.is_symlink()) {
                support::log::info("Removing " + name + ", left by a run that was stopped");
                fs::remove_all(entry.path());
            }
        }
    }

    std::string path_;
};

// Refuses an entry `name` of the working folder that `what` would replace.
void refuse_present(const std::string& name, const std::string& what) {
    if (fs::exists(fs::symlink_status(name)))
        throw std::invalid_argument("The working folder already holds '" + name + "', which " + what +
                                    " would replace: use a fresh working folder.");
}

// Moves every entry of `from` into the working folder; an entry that is there already is refused
// before anything moves.
void publish_entries(const std::string& from, const std::string& what) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(from)) names.push_back(entry.path().filename().string());
    for (const auto& name : names) refuse_present(name, what);
    for (const auto& name : names)
        if (std::rename((from + "/" + name).c_str(), name.c_str()) != 0)
            throw std::runtime_error("cannot move " + from + "/" + name +
                                     " into the working folder: " + support::errno_text(errno));
}

// Unpacks into a scratch folder first: a failure half way (a refused hard link, a full disk)
// leaves nothing under the reference folder's name.
void unpack_reference_archive(const std::string& reference_archive) {
    check_archive_members(reference_archive);
    refuse_present(kTop, "the reference archive");  // before a long unpacking, not after it
    ScratchFolder scratch(kTop);
    support::shell::shell_command_log_stderr(std::vector<std::string>{
        "tar", "-C", scratch.path(), "-xvf", fs::absolute(reference_archive).string(), "--use-compress-program", "pigz",
        "--force-local", "--no-same-owner", "--no-same-permissions"});
    publish_entries(scratch.path(), "the reference archive");
}

// Whether `link` is a link that link_reference_folder made to the member of the same name of `given`.
bool links_into(const fs::path& link, const std::string& given) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return !error && target.is_absolute() && target.filename() == link.filename() &&
           fs::equivalent(target.parent_path(), given, error);
}

// Whether `file` is one that a run writes into its folder of links: the GTF with the run's extra
// sequences, or an index of the linked genome FASTA.
bool written_by_a_run(const fs::path& file, const std::string& given) {
    const std::string name = file.filename().string();
    const std::string extra = fs::path(COMBINED_EXTRA_SEQ).stem().string();
    if (name.ends_with("_with_" + extra + ".gtf")) return true;
    if (!name.ends_with(".fai") && !name.ends_with(".gzi")) return false;
    const fs::path indexed = file.parent_path() / fs::path(name).stem();
    return fs::is_symlink(fs::symlink_status(indexed)) && links_into(indexed, given);
}

// Refuses a reference folder in the working folder that is not an earlier run's folder of links into
// `given` (links to its members, and what the run wrote beside them), naming what makes it another
// reference.
void refuse_another_reference(const std::string& given) {
    const auto refusal = [&](const std::string& why) {
        return std::invalid_argument("The working folder already holds a " + kTop + " folder of another reference (" +
                                     why + "), not the links of an earlier run into the reference folder " + given +
                                     ": use a fresh working folder.");
    };
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(kTop)))
        throw refusal(kTop + " is a link to " + fs::read_symlink(kTop, error).string());
    if (!fs::is_directory(fs::symlink_status(kTop))) throw refusal(kTop + " is a file");
    for (const auto& entry : fs::directory_iterator(kTop)) {
        const fs::path& path = entry.path();
        if (entry.is_symlink()) {
            if (!links_into(path, given))
                throw refusal(path.string() + " is a link to " + fs::read_symlink(path, error).string());
        } else if (!entry.is_regular_file() || !written_by_a_run(path, given)) {
            throw refusal(path.string() + " is " + (entry.is_directory() ? "a folder" : "a file") + " of its own");
        }
    }
}

// A reference folder given elsewhere appears in the working folder as a folder of links to its
// members, so that the updated GTF and the genome index land in the working folder and the given
// folder (read-only under the workflow engine) stays as it is. An earlier run's folder of links into
// the same reference is made again: what that run wrote into it goes, and the links follow the
// reference folder as it is now. Returns whether the folder was made.
bool link_reference_folder(const std::string& given) {
    std::error_code error;
    if (!fs::is_directory(given, error)) return false;  // the member checks name what is missing
    const bool earlier = fs::exists(fs::symlink_status(kTop));
    if (earlier) {
        if (fs::equivalent(given, kTop, error)) return false;
        refuse_another_reference(given);
    }
    ScratchFolder scratch(kTop);
    const std::string inner = scratch.path() + "/" + kTop;
    fs::create_directory(inner);
    for (const auto& entry : fs::directory_iterator(given))
        fs::create_symlink(fs::absolute(entry.path()), inner + "/" + entry.path().filename().string());
    if (earlier) {
        // The earlier folder goes with the scratch folder; a stop in between leaves none, which the next run makes.
        support::log::info("Replacing the links of an earlier run into the reference folder " + given);
        fs::rename(kTop, scratch.path() + "/earlier");
        fs::rename(inner, kTop);
    } else {
        publish_entries(scratch.path(), "the reference folder");
    }
    support::log::info("Reference folder " + given + " linked into the working folder as " + kTop);
    return true;
}

// The single match of a pattern in the reference folder; none when missing and optional.
std::string single_member(const std::string& pattern, const std::string& none_message, const std::string& many_message,
                          bool optional) {
    const auto found = matches(kTop + "/" + pattern);
    if (found.size() > 1) throw std::invalid_argument(many_message);
    if (found.empty()) {
        if (!optional) throw std::invalid_argument(none_message);
        support::log::warning(none_message);
        return {};
    }
    return found[0];
}

bool indexed(const std::string& fasta) { return present(fasta + ".fai") && present(fasta + ".gzi"); }

// Indexes the genome FASTA unless both its indexes are there. A reference folder that is the
// user's own is never written: its FASTA is indexed through a link in GENOME_FASTA_INDEX_FOLDER of the
// working folder, where a later run in the folder finds the index of the same FASTA again.
void index_genome_fasta(bool folder_is_ours) {
    const std::string reference_fasta =
        single_member("*.fasta.gz",
                      "No .fasta.gz file found in reference archive. Transcription factor motif analysis will not be "
                      "performed.",
                      "More than 1 .fasta.gz file found in reference archive !", true);
    if (!reference_fasta.empty() && !indexed(reference_fasta)) {
        std::string to_index = reference_fasta;
        if (!folder_is_ours) {
            to_index = std::string(GENOME_FASTA_INDEX_FOLDER) + "/" + text::base_name(reference_fasta);
            std::error_code error;
            if (fs::is_symlink(to_index, error) && fs::equivalent(to_index, reference_fasta, error) &&
                indexed(to_index)) {
                support::log::info("The genome FASTA " + reference_fasta + " is indexed in " +
                                   GENOME_FASTA_INDEX_FOLDER + " already");
                to_index.clear();
            } else {
                fs::create_directories(GENOME_FASTA_INDEX_FOLDER);
                for (const char* ending : {"", ".fai", ".gzi"}) fs::remove(to_index + ending);
                fs::create_symlink(fs::absolute(reference_fasta), to_index);
            }
        } else {
            // In a folder of links to a folder given elsewhere, an index there alone is a link, which
            // samtools would write through.
            for (const char* ending : {".fai", ".gzi"}) {
                std::error_code error;
                if (fs::is_symlink(reference_fasta + ending, error)) fs::remove(reference_fasta + ending);
            }
        }
        if (!to_index.empty())
            support::shell::shell_command_log_stderr(std::vector<std::string>{"samtools", "faidx", to_index});
    }
    single_member("*.pfm",
                  "No transcription factor motif pfm file found in reference archive. Transcription factor motif "
                  "analysis will not be performed.",
                  "More than 1 transcription factor motif pfm file found in reference archive !", true);
}

}  // namespace

void check_star_index(const std::string& folder) {
    std::string missing;
    for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"}) {
        struct stat st {};
        if (::stat((folder + "/" + member).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            missing += std::string(missing.empty() ? "" : ", ") + member;
    }
    if (!missing.empty())
        throw std::invalid_argument("The STAR index " + folder + " lacks " + missing +
                                    " (STAR needs the files SA, Genome, SAindex and chrNameLength.txt, none empty).");
}

void check_archive_members(const std::string& reference_archive) {
    const auto lines = support::shell::shell_command_log_stderr(
        std::vector<std::string>{"tar", "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "--force-local",
                                 "--use-compress-program", "pigz", "-f", reference_archive},
        support::shell::RunOptions{.out_return = true, .keep_line_ends = false, .partial_outputs = {}});
    Links links;
    unsigned long long declared = 0;
    std::string largest;
    unsigned long long largest_size = 0;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        const Member member = parse_listing_line(line);
        check_member(reference_archive, member, links);
        if (member.type == 'l') {
            links[normalised(member.name)] = member.target;
        } else if (member.type == 'h') {
            if (const auto link = links.find(normalised(member.target)); link != links.end()) {
                const std::string target = link->second;
                links[normalised(member.name)] = target;
            }
        }
        // Added without wrapping round: members may declare up to 2^63 bytes each.
        declared = member.size > ULLONG_MAX - declared ? ULLONG_MAX : declared + member.size;
        if (member.size >= largest_size) {
            largest_size = member.size;
            largest = member.name;
        }
    }
    struct statvfs fs {};
    if (::statvfs(".", &fs) != 0) throw std::runtime_error("cannot tell the free space of the working folder");
    const unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    if (declared > free_bytes)
        throw std::invalid_argument("Refusing reference archive " + reference_archive + ": its members declare " +
                                    std::to_string(declared) + " bytes (member '" + largest + "' alone " +
                                    std::to_string(largest_size) + "), more than the " + std::to_string(free_bytes) +
                                    " bytes free in the working folder");
}

std::string prepare_reference_archive(const std::string& reference_archive, const std::vector<std::string>& assay,
                                      const std::vector<std::string>& fastas) {
    TemporaryFiles outputs;
    const std::string gtf = prepare_reference_archive(reference_archive, assay, fastas, outputs);
    outputs.publish();
    return gtf;
}

std::string prepare_reference_archive(const std::string& given_archive, const std::vector<std::string>& assay,
                                      const std::vector<std::string>& fastas, TemporaryFiles& outputs) {
    // A folder named with a trailing '/' is the folder itself.
    std::string reference_archive = given_archive;
    while (reference_archive.size() > 1 && reference_archive.back() == '/') reference_archive.pop_back();
    bool folder_is_ours = true;
    if (text::base_name(reference_archive) == kTop) {
        support::log::info("Reference archive appears to already be unpacked");
        folder_is_ours = link_reference_folder(reference_archive);
    } else {
        unpack_reference_archive(reference_archive);
    }

    if (has(assay, "WTA") && !present(kTop + "/star_index"))
        throw std::invalid_argument("Could not find star_index directory in reference archive !");
    if (has(assay, "WTA")) check_star_index(kTop + "/star_index");
    if (has(assay, "ATAC") && !present(kTop + "/bwa-mem2_index"))
        throw std::invalid_argument("Could not find bwa-mem2_index directory in reference archive !");
    if (has(assay, "ATAC") && !present(kTop + "/mitochondrial_contigs.txt"))
        throw std::invalid_argument("Could not find mitochondrial_contigs.txt in reference archive !");
    const std::string orig_gtf_file = single_member("*.gtf", "No gtf file found in reference archive !",
                                                    "More than 1 gtf file found in reference archive !", false);
    check_extra_sequence_names(orig_gtf_file, kTop + "/star_index/chrName.txt", fastas, outputs.shown_names(fastas));
    if (has(assay, "ATAC")) index_genome_fasta(folder_is_ours);

    if (fastas.empty()) return orig_gtf_file;
    support::log::info("Updating GTF with extra seqs from fasta");
    combine_fastas(fastas, COMBINED_EXTRA_SEQ);
    // The reference folder may be the user's own: its GTF goes only when the run is published.
    const std::string gtf_file = update_gtf(orig_gtf_file, COMBINED_EXTRA_SEQ);
    outputs.add_written(gtf_file);
    const std::string final_gtf = kTop + "/" + gtf_file;
    outputs.add_written(final_gtf);
    if (std::rename(gtf_file.c_str(), final_gtf.c_str()) != 0)
        throw std::runtime_error("cannot move " + gtf_file + " to " + final_gtf + ": " + support::errno_text(errno));
    outputs.remove_when_published(orig_gtf_file);
    return final_gtf;
}

}  // namespace genomegate
