/*
 * Turns an interface folder into one binary image: compressed files, a perfect-hash index over
 * their paths, and the hash sources that a content policy needs for scripts. read_interface_folder
 * loads the files; build_asset_image sorts them, compresses each distinct content once, gathers
 * the hashes, and writes everything as areas whose offsets go into the header. Paths and hash
 * texts live in a shared StringPool, and slots refer to them by offset and length. The same files
 * give the same bytes whatever order they arrive in, which rests on sorting before anything is
 * laid out.
 */
#include "asset_image_builder.h"

#include "base/assets/asset_table.h"
#include "html_inline_scripts.h"
#include "perfect_hash_builder.h"

#include <algorithm>
#include <brotli/encode.h>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <openssl/evp.h>

namespace zephrin::asset_gen {

namespace {

    bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

    ErrorOr<std::vector<uint8_t>> read_whole_file(std::filesystem::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return make_error("cannot open " + path.string());
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return make_error("cannot read " + path.string());
        return bytes;
    }

    std::span<uint8_t const> as_bytes(std::string_view text)
    {
        return { reinterpret_cast<uint8_t const*>(text.data()), text.size() };
    }

    // Builds the image areas one after another, each aligned to 8 bytes.
    class ImageWriter {
    public:
        // Leaves room for the header, whose area offsets are known only after the appends; finish
        // fills it in.
        ImageWriter() { m_bytes.resize(sizeof(AssetImageHeader)); }

        // Copies the items as raw bytes, so T must be trivially copyable. The area holds the
        // offset from the start of the image and the number of items, not bytes. An empty span
        // still gives an area, with count 0.
        template<typename T> AssetImageArea append(std::span<T const> items)
        {
            // Rounds up to a multiple of 8: 61 becomes (61 + 7) & ~7 = 64, and 64 stays 64. The
            // gap is filled with zeros to keep the output reproducible.
            m_bytes.resize((m_bytes.size() + 7) & ~size_t { 7 }, 0);
            AssetImageArea const area { m_bytes.size(), items.size() };
            auto const* raw = reinterpret_cast<uint8_t const*>(items.data());
            m_bytes.insert(m_bytes.end(), raw, raw + items.size_bytes());
            return area;
        }

        std::vector<uint8_t> finish(AssetImageHeader const& header)
        {
            std::memcpy(m_bytes.data(), &header, sizeof header);
            m_bytes.resize((m_bytes.size() + 7) & ~size_t { 7 }, 0);
            return std::move(m_bytes);
        }

    private:
        std::vector<uint8_t> m_bytes;
    };

    // Stores each distinct string once, without a terminator. Offsets stay valid because text is
    // only added at the end: interning /a.js, /b.html and /a.js again gives {0, 5}, {5, 7} and {0,
    // 5}.
    class StringPool {
    public:
        StoredText intern(std::string_view text)
        {
            if (auto it = m_known.find(std::string(text)); it != m_known.end())
                return it->second;
            StoredText const stored { static_cast<uint32_t>(m_bytes.size()), static_cast<uint32_t>(text.size()) };
            m_bytes.append(text);
            m_known.emplace(std::string(text), stored);
            return stored;
        }

        std::string const& bytes() const { return m_bytes; }

    private:
        std::string m_bytes;
        std::map<std::string, StoredText> m_known;
    };

}

// Returns the regular files below the folder, following links to directories, sorted by path. The
// first file that cannot be read ends the whole call with its error.
ErrorOr<std::vector<InputFile>> read_interface_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return make_error("not a folder: " + folder.string());

    std::vector<InputFile> files;
    auto options = std::filesystem::directory_options::follow_directory_symlink;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, options, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        // Joins the parts with / whatever the platform's separator, so ui/assets/app.css in folder
        // ui becomes /assets/app.css.
        std::string path;
        for (auto const& component : std::filesystem::relative(it->path(), folder)) {
            path += '/';
            path += component.string();
        }
        files.push_back({ std::move(path), TRY(read_whole_file(it->path())) });
    }
    if (error)
        return make_error("cannot list " + folder.string() + ": " + error.message());
    std::sort(files.begin(), files.end(), [](InputFile const& a, InputFile const& b) { return a.path < b.path; });
    return files;
}

std::string sha256_hash_source(std::span<uint8_t const> bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    VERIFY(EVP_Digest(bytes.data(), bytes.size(), digest, &digest_length, EVP_sha256(), nullptr) == 1);
    // Base64 makes 4 characters of every 3 bytes, and EVP_EncodeBlock adds a terminating zero: for
    // the largest digest of 64 bytes, 4 * 22 + 1 = 89. SHA-256 uses 44 of them plus the zero.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int const base64_length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_length));
    return "'sha256-" + std::string(reinterpret_cast<char const*>(base64), static_cast<size_t>(base64_length)) + "'";
}

std::vector<uint8_t> brotli_compress(std::span<uint8_t const> bytes, std::string_view path)
{
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    for (std::string_view text_kind : { ".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map" }) {
        if (ends_with(path, text_kind))
            mode = BROTLI_MODE_TEXT;
    }
    for (std::string_view font_kind : { ".ttf", ".otf", ".woff" }) {
        if (ends_with(path, font_kind))
            mode = BROTLI_MODE_FONT;
    }

    // The stream interface rather than the one-shot call: the latter writes a 16-bit
    // window for empty input, and every stored stream is to declare the same window.
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    VERIFY(encoder);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, STORED_WINDOW_BITS);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, mode);

    std::vector<uint8_t> output(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    uint8_t const* next_in = bytes.data();
    size_t available_in = bytes.size();
    uint8_t* next_out = output.data();
    size_t available_out = output.size();
    while (!BrotliEncoderIsFinished(encoder.get())) {
        // Here the whole buffer is used up. Resizing may move it, so next_out is computed again
        // from the new start.
        if (available_out == 0) {
            size_t const used = output.size();
            output.resize(output.size() * 2);
            next_out = output.data() + used;
            available_out = output.size() - used;
        }
        VERIFY(BrotliEncoderCompressStream(
            encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out, nullptr));
    }
    output.resize(output.size() - available_out);
    return output;
}

ErrorOr<std::vector<uint8_t>> build_asset_image(std::vector<InputFile> files, uint64_t first_hash_key)
{
    std::sort(files.begin(), files.end(), [](InputFile const& a, InputFile const& b) { return a.path < b.path; });
    for (auto const& file : files) {
        if (!file.path.starts_with('/'))
            return make_error("asset path does not begin with \"/\": " + file.path);
    }

    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (auto const& file : files)
        keys.push_back(file.path);
    PerfectHashLayout const asset_layout = TRY(build_perfect_hash(keys, first_hash_key));

    StringPool strings;
    std::vector<uint8_t> streams;
    // Identical files share the stream of the first of them.
    std::map<std::vector<uint8_t>, std::pair<uint32_t, uint32_t>> stream_of_contents;
    std::vector<AssetSlot> asset_slots(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        auto const& file = files[i];
        // A new key starts with an empty offset pair, filled in below once the stream is stored.
        // The encoder mode is chosen by the first path, so a later file with equal contents but
        // another extension gets that stream as it is.
        auto [it, is_new] = stream_of_contents.try_emplace(file.contents);
        if (is_new) {
            std::vector<uint8_t> stream = brotli_compress(file.contents, file.path);
            // Decodes each stream again before storing it, so a stream that cannot give its file
            // back stops the build.
            auto const decoded = brotli_decode(stream);
            if (!decoded || *decoded != file.contents || brotli_window_bits(stream) != STORED_WINDOW_BITS)
                return make_error("the compressed stream of " + file.path + " does not decode to the file");
            if (streams.size() + stream.size() > UINT32_MAX)
                return make_error("the interface is too large for 32-bit stream offsets");
            it->second = { static_cast<uint32_t>(streams.size()), static_cast<uint32_t>(stream.size()) };
            streams.insert(streams.end(), stream.begin(), stream.end());
        }
        asset_slots[asset_layout.slots[i]]
            = AssetSlot { strings.intern(file.path), it->second.first, it->second.second };
    }

    // The text is kept beside its stored form because offsets follow the order of interning, not
    // of the text. Identical scripts stay as separate entries; their stored forms are equal, so
    // their order among themselves does not matter.
    std::vector<std::pair<std::string, StoredText>> script_texts;
    for (auto const& file : files) {
        if (ends_with(file.path, ".js")) {
            std::string text = sha256_hash_source(file.contents);
            script_texts.emplace_back(text, strings.intern(text));
        }
    }
    std::sort(script_texts.begin(), script_texts.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<StoredHashSource> script_hashes;
    for (auto const& [text, stored] : script_texts)
        script_hashes.push_back({ HashSourceKind::Script, stored });

    // page_keys and page_sources run in parallel. A page without inline scripts keeps an empty
    // entry, which sets it apart from a path that is not a page.
    std::vector<std::string> page_keys;
    std::vector<std::vector<StoredHashSource>> page_sources;
    for (auto const& file : files) {
        if (!ends_with(file.path, ".html"))
            continue;
        page_keys.push_back(file.path);
        auto& sources = page_sources.emplace_back();
        std::string_view const html(reinterpret_cast<char const*>(file.contents.data()), file.contents.size());
        for (auto const& script : inline_script_texts(html))
            sources.push_back({ HashSourceKind::Script, strings.intern(sha256_hash_source(as_bytes(script))) });
    }
    PerfectHashLayout const page_layout = TRY(build_perfect_hash(page_keys, first_hash_key));
    std::vector<PageSlot> page_slots(page_keys.size());
    std::vector<StoredHashSource> page_hash_pool;
    // Each slot marks a run in one common pool. Pages with 1, 0 and 3 hashes get first index and
    // count {0, 1}, {1, 0} and {1, 3}.
    for (size_t i = 0; i < page_keys.size(); ++i) {
        page_slots[page_layout.slots[i]] = PageSlot { strings.intern(page_keys[i]),
            static_cast<uint32_t>(page_hash_pool.size()), static_cast<uint32_t>(page_sources[i].size()) };
        page_hash_pool.insert(page_hash_pool.end(), page_sources[i].begin(), page_sources[i].end());
    }

    AssetImageHeader header {};
    std::memcpy(header.magic, AssetImageHeader::MAGIC, sizeof header.magic);
    header.version = AssetImageHeader::VERSION;
    // The layouts' own keys are stored rather than first_hash_key, as a lookup must hash with the
    // key its displacements were made for.
    header.asset_hash_key = asset_layout.hash_key;
    header.page_hash_key = page_layout.hash_key;

    ImageWriter writer;
    header.asset_displacements = writer.append(std::span<Displacement const>(asset_layout.displacements));
    header.asset_slots = writer.append(std::span<AssetSlot const>(asset_slots));
    header.script_hashes = writer.append(std::span<StoredHashSource const>(script_hashes));
    header.page_displacements = writer.append(std::span<Displacement const>(page_layout.displacements));
    header.page_slots = writer.append(std::span<PageSlot const>(page_slots));
    header.page_hash_pool = writer.append(std::span<StoredHashSource const>(page_hash_pool));
    // The pool is copied here, so any intern call must come before this.
    header.strings = writer.append(std::span<char const>(strings.bytes()));
    header.streams = writer.append(std::span<uint8_t const>(streams));
    return writer.finish(header);
}

} // namespace zephrin::asset_gen
