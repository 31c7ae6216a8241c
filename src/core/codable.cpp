/* codable.cpp: the check of codable.h, over the codec's own arrays. */
#include "codable.h"

/* IRIGHT_SHIFT of the codec: an arithmetic shift right. */
static inline int shifted(int value, int bits)
{
    return value >= 0 ? value >> bits : -((-value - 1) >> bits) - 1;
}

/* Each component's AC coefficients are coded in magnitude first by the scan
 * that codes them with Ah 0, at its point transform Al: |v| >> Al must fit.
 * A sequential scan codes every coefficient with Al 0. */
typedef struct {
    int ac_shift[MAX_COMPONENTS][DCTSIZE2];
} point_transforms;

static void note_point_transforms(j_compress_ptr cinfo, point_transforms *pt)
{
    for (int ci = 0; ci < MAX_COMPONENTS; ci++)
        for (int k = 0; k < DCTSIZE2; k++)
            pt->ac_shift[ci][k] = 0;
    for (int s = 0; cinfo->scan_info != NULL && s < cinfo->num_scans; s++) {
        const jpeg_scan_info *scan = &cinfo->scan_info[s];
        if (scan->Ah != 0)
            continue;
        for (int i = 0; i < scan->comps_in_scan; i++)
            for (int k = scan->Ss > 0 ? scan->Ss : 1; k <= scan->Se && k < DCTSIZE2; k++)
                pt->ac_shift[scan->component_index[i]][k] = scan->Al;
    }
}

static int find_uncodable_ac(j_compress_ptr cinfo, jvirt_barray_ptr *arrays,
                             const point_transforms *pt, uncodable_coefficient *found)
{
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    for (int ci = 0; ci < cinfo->num_components; ci++) {
        const jpeg_component_info *comp = &cinfo->comp_info[ci];
        const int *shift = pt->ac_shift[ci];
        for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
            JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(common, arrays[ci], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++) {
                for (int k = 1; k < DCTSIZE2; k++) {
                    const int v = row[0][bx][k];
                    if (((v < 0 ? -v : v) >> shift[k]) > CODABLE_AC_LIMIT) {
                        found->component = ci;
                        found->block_row = by;
                        found->block_column = bx;
                        found->value = v;
                        found->is_dc = 0;
                        found->difference = 0;
                        found->point_transform = shift[k];
                        return 1;
                    }
                }
            }
        }
    }
    return 0;
}

/* The MCU grid of a scan: one block per MCU for a single component, else
 * each component's h x v blocks, over the frame. */
typedef struct {
    bool interleaved;
    JDIMENSION mcus_per_row, mcu_rows;
    unsigned long restart; /* MCUs per restart interval, 0 for none */
} scan_grid;

static scan_grid scan_grid_of(j_compress_ptr cinfo, const jpeg_component_info *only, bool interleaved)
{
    scan_grid g;
    g.interleaved = interleaved;
    if (interleaved) {
        const JDIMENSION w = static_cast<JDIMENSION>(cinfo->max_h_samp_factor * DCTSIZE);
        const JDIMENSION h = static_cast<JDIMENSION>(cinfo->max_v_samp_factor * DCTSIZE);
        g.mcus_per_row = (cinfo->jpeg_width + w - 1) / w;
        g.mcu_rows = (cinfo->jpeg_height + h - 1) / h;
    } else {
        g.mcus_per_row = only->width_in_blocks;
        g.mcu_rows = only->height_in_blocks;
    }
    g.restart = cinfo->restart_in_rows > 0
                    ? static_cast<unsigned long>(cinfo->restart_in_rows) * g.mcus_per_row
                    : cinfo->restart_interval;
    return g;
}

/* The DC differences of component ci in a scan of grid g. */
static int find_uncodable_dc(j_compress_ptr cinfo, jvirt_barray_ptr array, int ci,
                             const scan_grid *g, int point_transform, uncodable_coefficient *found)
{
    j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    const jpeg_component_info *comp = &cinfo->comp_info[ci];
    const JDIMENSION mw = g->interleaved ? static_cast<JDIMENSION>(comp->h_samp_factor) : 1;
    const JDIMENSION mh = g->interleaved ? static_cast<JDIMENSION>(comp->v_samp_factor) : 1;
    int predicted = 0;
    for (JDIMENSION mr = 0; mr < g->mcu_rows; mr++) {
        JBLOCKARRAY rows = (*cinfo->mem->access_virt_barray)(common, array, mr * mh, mh, FALSE);
        for (JDIMENSION mc = 0; mc < g->mcus_per_row; mc++) {
            const unsigned long mcu = static_cast<unsigned long>(mr) * g->mcus_per_row + mc;
            if (g->restart > 0 && mcu % g->restart == 0)
                predicted = 0;
            for (JDIMENSION y = 0; y < mh; y++) {
                const JDIMENSION by = mr * mh + y;
                for (JDIMENSION x = 0; x < mw; x++) {
                    const JDIMENSION bx = mc * mw + x;
                    /* A dummy block at the frame's edge repeats the DC
                     * before it: no difference. */
                    if (by >= comp->height_in_blocks || bx >= comp->width_in_blocks)
                        continue;
                    const int v = shifted(rows[y][bx][0], point_transform);
                    if (v - predicted < -CODABLE_DC_DIFFERENCE_LIMIT ||
                        v - predicted > CODABLE_DC_DIFFERENCE_LIMIT) {
                        found->component = ci;
                        found->block_row = by;
                        found->block_column = bx;
                        found->value = rows[y][bx][0];
                        found->is_dc = 1;
                        found->difference = v - predicted;
                        found->point_transform = point_transform;
                        return 1;
                    }
                    predicted = v;
                }
            }
        }
    }
    return 0;
}

int find_uncodable(j_compress_ptr cinfo, jvirt_barray_ptr *arrays, uncodable_coefficient *found)
{
    if (cinfo->arith_code)
        return 0;
    point_transforms pt;
    note_point_transforms(cinfo, &pt);
    if (find_uncodable_ac(cinfo, arrays, &pt, found))
        return 1;
    /* Without a script the codec codes one scan of every component. */
    const int scans = cinfo->scan_info != NULL ? cinfo->num_scans : 1;
    for (int s = 0; s < scans; s++) {
        const jpeg_scan_info *scan = cinfo->scan_info != NULL ? &cinfo->scan_info[s] : NULL;
        if (scan != NULL && (scan->Ss != 0 || scan->Ah != 0))
            continue; /* codes no DC, or refines it bit by bit */
        const int count = scan != NULL ? scan->comps_in_scan : cinfo->num_components;
        for (int i = 0; i < count; i++) {
            const int ci = scan != NULL ? scan->component_index[i] : i;
            const scan_grid g = scan_grid_of(cinfo, &cinfo->comp_info[ci], count > 1);
            if (find_uncodable_dc(cinfo, arrays[ci], ci, &g, scan != NULL ? scan->Al : 0, found))
                return 1;
        }
    }
    return 0;
}
